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

_vesk_static_lib(CURL::libcurl libcurl.a)
set_target_properties(CURL::libcurl PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;secur32;bcrypt;advapi32")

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

# The system's own interfaces stand where Linux uses a library: winscard
# for pcsc-lite, the shell and window manager for the desktop toolkit. The
# card's TLS key does not come through PKCS#11 on Windows: no libp11.
add_library(PkgConfig::PCSC INTERFACE IMPORTED GLOBAL)
set_property(TARGET PkgConfig::PCSC PROPERTY INTERFACE_LINK_LIBRARIES winscard)
add_library(PkgConfig::DESKTOP INTERFACE IMPORTED GLOBAL)
set_property(TARGET PkgConfig::DESKTOP PROPERTY INTERFACE_LINK_LIBRARIES "shell32;user32;gdi32;ole32")
add_library(PkgConfig::P11 INTERFACE IMPORTED GLOBAL)
add_library(date::date-tz INTERFACE IMPORTED GLOBAL)
set_property(TARGET date::date-tz PROPERTY INTERFACE_LINK_LIBRARIES date::date)

find_package(Threads REQUIRED)
find_package(GTest CONFIG REQUIRED)
