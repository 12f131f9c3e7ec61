# The libraries of the Windows build, as the same targets the Linux build
# finds: the cross-built static libraries in VESK_MINGW_PREFIX, header-only
# libraries from its include folder, and the system's own DLLs.
set(_p "${VESK_MINGW_PREFIX}")
if(NOT EXISTS "${_p}/lib/libcrypto.a")
  message(FATAL_ERROR "No cross-built libraries in '${_p}': run scripts/cross-deps-windows.sh")
endif()

function(_vesk_static_lib target file)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${_p}/lib/${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${_p}/include")
endfunction()

function(_vesk_headers target)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_p}/include")
endfunction()

_vesk_static_lib(OpenSSL::Crypto libcrypto.a)
set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt user32 advapi32)
_vesk_static_lib(OpenSSL::SSL libssl.a)
set_property(TARGET OpenSSL::SSL PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# The common library with built-in case and property data; nothing here
# uses the i18n library, so its target stands for the common one.
_vesk_static_lib(ICU::uc libicuuc.a)
set_property(TARGET ICU::uc PROPERTY INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)
add_library(ICU::i18n INTERFACE IMPORTED GLOBAL)
set_property(TARGET ICU::i18n PROPERTY INTERFACE_LINK_LIBRARIES ICU::uc)

_vesk_static_lib(GIF::GIF libgif.a)
_vesk_static_lib(PkgConfig::QRCODEGEN libqrcodegencpp.a)

_vesk_headers(nlohmann_json::nlohmann_json)
_vesk_headers(Boost::headers)
set_property(TARGET Boost::headers PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
# Only the calendar header: local time uses the system's time zone API.
_vesk_headers(date::date)

find_package(Threads REQUIRED)
find_package(GTest CONFIG REQUIRED)
