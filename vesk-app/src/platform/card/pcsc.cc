#include "platform/card/pcsc.h"

// winscard on Windows, pcsc-lite (the same API) elsewhere.
#ifdef _WIN32
#include <windows.h>
#include <winscard.h>
#else
#include <PCSC/winscard.h>
#endif

#include <utility>

namespace vesk::pcsc {

#ifdef _WIN32
// An extended-length answer with its header, lengths and status words, as
// pcsc-lite's constant of that name.
constexpr std::size_t MAX_BUFFER_SIZE_EXTENDED = 4 + 3 + (1 << 16) + 3 + 2;
#endif

static_assert(sizeof(SCARDCONTEXT) <= sizeof(std::intptr_t));
static_assert(sizeof(SCARDHANDLE) <= sizeof(std::intptr_t));

std::unique_lock<std::mutex> library_lock() {
  static std::mutex mu;
  return std::unique_lock<std::mutex>(mu);
}

bool Error::card_gone() const {
  return code == static_cast<long>(SCARD_E_NO_SMARTCARD) ||
         code == static_cast<long>(SCARD_W_REMOVED_CARD);
}

std::expected<std::shared_ptr<Context>, Error> Context::establish() {
  SCARDCONTEXT context = 0;
  auto lock = library_lock();
  LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
  if (rc != SCARD_S_SUCCESS) return std::unexpected(Error{rc});
  return std::shared_ptr<Context>(new Context(static_cast<std::intptr_t>(context)));
}

Context::~Context() {
  auto lock = library_lock();
  SCardReleaseContext(static_cast<SCARDCONTEXT>(context_));
}

std::vector<std::string> Context::list_readers() const {
  auto context = static_cast<SCARDCONTEXT>(context_);
  auto lock = library_lock();
  DWORD size = 0;
  if (SCardListReaders(context, nullptr, nullptr, &size) != SCARD_S_SUCCESS || size == 0) {
    return {};
  }
  std::string buffer(size, '\0');
  if (SCardListReaders(context, nullptr, buffer.data(), &size) != SCARD_S_SUCCESS) return {};
  buffer.resize(std::min<std::size_t>(size, buffer.size()));
  // A multi-string: names separated by NUL, ended by an empty name.
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < buffer.size()) {
    std::size_t end = buffer.find('\0', start);
    if (end == std::string::npos) end = buffer.size();
    if (end == start) break;
    names.emplace_back(buffer, start, end - start);
    start = end + 1;
  }
  return names;
}

std::optional<bool> Context::card_present(const std::string& reader) const {
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  auto lock = library_lock();
  if (SCardGetStatusChange(static_cast<SCARDCONTEXT>(context_), 0, &state, 1) != SCARD_S_SUCCESS ||
      (state.dwEventState & (SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE)) != 0) {
    return std::nullopt;
  }
  return (state.dwEventState & SCARD_STATE_PRESENT) != 0;
}

std::expected<std::unique_ptr<CardHandle>, Error> CardHandle::connect(
    std::shared_ptr<Context> context, const std::string& reader) {
  SCARDHANDLE handle = 0;
  DWORD active = 0;
  auto lock = library_lock();
  LONG rc = SCardConnect(static_cast<SCARDCONTEXT>(context->native()), reader.c_str(),
                         SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &handle, &active);
  lock.unlock();
  if (rc != SCARD_S_SUCCESS) return std::unexpected(Error{rc});
  Protocol protocol = active == SCARD_PROTOCOL_T0   ? Protocol::kT0
                      : active == SCARD_PROTOCOL_T1 ? Protocol::kT1
                                                    : Protocol::kRaw;
  return std::unique_ptr<CardHandle>(
      new CardHandle(std::move(context), static_cast<std::intptr_t>(handle), protocol));
}

CardHandle::~CardHandle() { disconnect(); }

std::expected<std::vector<std::uint8_t>, Error> CardHandle::transmit(
    std::span<const std::uint8_t> command) {
  if (context_ == nullptr) return std::unexpected(Error{static_cast<long>(SCARD_E_INVALID_HANDLE)});
  const SCARD_IO_REQUEST* pci = protocol_ == Protocol::kT0   ? SCARD_PCI_T0
                                : protocol_ == Protocol::kT1 ? SCARD_PCI_T1
                                                            : SCARD_PCI_RAW;
  std::vector<std::uint8_t> answer(MAX_BUFFER_SIZE_EXTENDED);
  DWORD length = static_cast<DWORD>(answer.size());
  LONG rc = SCardTransmit(static_cast<SCARDHANDLE>(handle_), pci, command.data(),
                          static_cast<DWORD>(command.size()), nullptr, answer.data(), &length);
  if (rc != SCARD_S_SUCCESS) return std::unexpected(Error{rc});
  answer.resize(std::min<std::size_t>(length, answer.size()));
  return answer;
}

std::expected<void, Error> CardHandle::begin_transaction() {
  if (context_ == nullptr) return std::unexpected(Error{static_cast<long>(SCARD_E_INVALID_HANDLE)});
  LONG rc = SCardBeginTransaction(static_cast<SCARDHANDLE>(handle_));
  if (rc != SCARD_S_SUCCESS) return std::unexpected(Error{rc});
  return {};
}

void CardHandle::end_transaction() {
  if (context_ != nullptr) SCardEndTransaction(static_cast<SCARDHANDLE>(handle_), SCARD_LEAVE_CARD);
}

void CardHandle::disconnect() {
  if (context_ == nullptr) return;
  auto handle = static_cast<SCARDHANDLE>(handle_);
  {
    auto lock = library_lock();
    if (SCardDisconnect(handle, SCARD_LEAVE_CARD) != SCARD_S_SUCCESS) {
      SCardDisconnect(handle, SCARD_RESET_CARD);
    }
  }
  context_.reset();  // may release the context: after the lock
}

void CardHandle::reset_and_disconnect() {
  if (context_ == nullptr) return;
  {
    auto lock = library_lock();
    SCardDisconnect(static_cast<SCARDHANDLE>(handle_), SCARD_RESET_CARD);
  }
  context_.reset();
}

std::expected<Transaction, Error> Transaction::begin(CardHandle& card) {
  auto begun = card.begin_transaction();
  if (!begun) return std::unexpected(begun.error());
  return Transaction(&card);
}

}  // namespace vesk::pcsc
