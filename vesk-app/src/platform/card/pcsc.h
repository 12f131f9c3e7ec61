// RAII wrappers over the PC/SC API (pcsc-lite here, winscard elsewhere).
// The only file that includes the PC/SC headers; the card code sees plain
// integers for errors and byte vectors for APDUs.
//
//   auto context = vesk::pcsc::Context::establish();
//   if (!context) return map(context.error());
//   for (const std::string& name : (*context)->list_readers()) {
//     auto card = vesk::pcsc::CardHandle::connect(*context, name);
//     ...
//   }
//
// None of these objects is thread-safe; the caller serialises their use.
// The PC/SC client library keeps process-wide state (its list of contexts
// and the reader states it copies from the service), which threads with
// contexts of their own would otherwise write at once: every call here that
// reaches that state runs under library_lock(), and so must code that talks
// PC/SC through the library on its own (a PKCS#11 module reaching the card).
#ifndef VESK_PLATFORM_CARD_PCSC_H_
#define VESK_PLATFORM_CARD_PCSC_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vesk::pcsc {

// A PC/SC result code (LONG). `card_gone` is true for "no card in the
// reader" and "card removed", the two errors the program reports as an
// absent card.
struct Error {
  long code = 0;
  [[nodiscard]] bool card_gone() const;
};

enum class Protocol { kT0, kT1, kRaw };

// The process-wide lock of the PC/SC client library. Held by this file
// around context establishment and release, reader lists and states,
// connecting and disconnecting; transmissions and transactions act on one
// handle only and run without it. Callers hold it around foreign code that
// calls the library itself, and never while calling into this file.
[[nodiscard]] std::unique_lock<std::mutex> library_lock();

// A resource-manager context; released when its last holder goes. Card
// handles keep a reference so the context outlives them.
class Context {
 public:
  // SCardEstablishContext with the user scope.
  [[nodiscard]] static std::expected<std::shared_ptr<Context>, Error> establish();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Reader names in PC/SC's order, as raw bytes. Every failure, including
  // "no readers", gives an empty list.
  [[nodiscard]] std::vector<std::string> list_readers() const;

  // Whether the reader holds a card right now; none when the reader is
  // unknown or PC/SC cannot tell.
  [[nodiscard]] std::optional<bool> card_present(const std::string& reader) const;

  std::intptr_t native() const { return context_; }

 private:
  explicit Context(std::intptr_t context) : context_(context) {}
  std::intptr_t context_;
};

// A connection to the card in one reader.
class CardHandle {
 public:
  // SCardConnect, shared, T=1 only.
  [[nodiscard]] static std::expected<std::unique_ptr<CardHandle>, Error> connect(
      std::shared_ptr<Context> context, const std::string& reader);
  // Disconnects leaving the card (see disconnect()) unless already done.
  ~CardHandle();
  CardHandle(const CardHandle&) = delete;
  CardHandle& operator=(const CardHandle&) = delete;

  // SCardTransmit with the send PCI of the connected protocol; the answer
  // includes SW1 SW2. The receive buffer holds an extended-length answer.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> transmit(
      std::span<const std::uint8_t> command);

  [[nodiscard]] std::expected<void, Error> begin_transaction();
  // Ends the transaction leaving the card as it is; errors are ignored.
  void end_transaction();

  // SCardDisconnect leaving the card; when that fails, resetting it.
  void disconnect();
  // SCardDisconnect resetting the card (a half-opened session).
  void reset_and_disconnect();

  Protocol protocol() const { return protocol_; }

 private:
  CardHandle(std::shared_ptr<Context> context, std::intptr_t handle, Protocol protocol)
      : context_(std::move(context)), handle_(handle), protocol_(protocol) {}
  std::shared_ptr<Context> context_;  // null once disconnected
  std::intptr_t handle_;
  Protocol protocol_;
};

// Holds a PC/SC transaction open for its lifetime.
// REQUIRES: the handle outlives the transaction.
class Transaction {
 public:
  [[nodiscard]] static std::expected<Transaction, Error> begin(CardHandle& card);
  Transaction(Transaction&& other) noexcept : card_(other.card_) { other.card_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    if (card_ != nullptr) card_->end_transaction();
  }

 private:
  explicit Transaction(CardHandle* card) : card_(card) {}
  CardHandle* card_;
};

}  // namespace vesk::pcsc

#endif  // VESK_PLATFORM_CARD_PCSC_H_
