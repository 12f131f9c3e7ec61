/*
 * Draws the receipt from top to bottom: render_receipt_journal adds one block after another to a
 * Lines buffer, and small helpers shape the rows. Helpers that return several lines join them with
 * CR LF but leave the last one open, because Lines::add supplies that ending. Item and payment
 * amounts are integers in 1/10000 units, while tax rates and amounts are doubles that pass through
 * to_units before they are printed. Padding is computed with char_count, since Cyrillic letters
 * take more than one byte.
 */
#include "lib/receipt_journal.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "lib/unicode.h"

namespace lpfr {
namespace {

constexpr std::size_t kWidth = 40;
constexpr std::string_view kCrLf = "\r\n";

// The titles, end line and column headers are written out at exactly 40 characters because they
// are added without centring. kNonFiscalNotice is shorter and goes through centre_lines.
constexpr std::string_view kFiscalTitle = "============ ФИСКАЛНИ РАЧУН ============";
constexpr std::string_view kNonFiscalTitle = "======== ОВО НИЈЕ ФИСКАЛНИ РАЧУН =======";
constexpr std::string_view kFiscalEnd = "======== КРАЈ ФИСКАЛНОГ РАЧУНА =========";
constexpr std::string_view kNonFiscalNotice = "ОВО НИЈЕ ФИСКАЛНИ РАЧУН";
constexpr std::string_view kItemHeader = "Назив   Цена         Кол.         Укупно";
constexpr std::string_view kTaxHeader = "Ознака       Име      Стопа        Порез";

// Sums of amounts and taxes can leave the 64-bit range even when every single
// value is in it, so the digits are made from a 128-bit value.
using Wide = __int128;

// Rounds on the magnitude by adding 50, half a hundredth. -12345678 gives m = 12345728, so whole
// is 1234, hundredths is 57 and the text is "-1.234,57". The cast to unsigned comes before the
// negation so that the lowest 128-bit value has a magnitude too.
std::string format_wide_amount(Wide amount) {
  const bool negative = amount < 0;
  const unsigned __int128 m = (negative ? -static_cast<unsigned __int128>(amount)
                                        : static_cast<unsigned __int128>(amount)) + 50;
  unsigned __int128 whole = m / 10000;
  const unsigned hundredths = static_cast<unsigned>((m / 100) % 100);

  // The largest magnitude leaves 35 digits and 11 dots, which fits.
  char digits[48];
  std::size_t n = 0;
  do {
    // Digits are stored last first. Three digits and a dot make a group of four, so a dot is due
    // whenever n % 4 is 3.
    if (n % 4 == 3) digits[n++] = '.';
    digits[n++] = static_cast<char>('0' + static_cast<unsigned>(whole % 10));
    whole /= 10;
  } while (whole != 0);

  std::string out;
  out.reserve(n + 4);
  // m already holds the added 50, so m >= 100 means at least 0,01 is shown: -50 prints "-0,01",
  // while -49 prints "0,00".
  if (negative && m >= 100) out.push_back('-');
  while (n > 0) out.push_back(digits[--n]);
  out.push_back(',');
  out.push_back(static_cast<char>('0' + hundredths / 10));
  out.push_back(static_cast<char>('0' + hundredths % 10));
  return out;
}

// x × 10000 to the nearest integer, halves away from zero. NaN gives 0 and
// values beyond the 128-bit range are held at its ends.
Wide to_units(double x) {
  const double r = std::round(x * 10000.0);
  if (std::isnan(r)) return 0;
  // The range is tested on the double because converting an out-of-range double to an integer is
  // undefined. Infinities end up at the limits as well.
  constexpr double kLimit = 0x1p127;
  const Wide max = static_cast<Wide>(~static_cast<unsigned __int128>(0) >> 1);
  if (r >= kLimit) return max;
  if (r <= -kLimit) return -max - 1;
  return static_cast<Wide>(r);
}

void append_spaces(std::string& out, std::size_t n) { out.append(n, ' '); }

// `text` right-aligned in `width` columns; a longer text is kept whole.
void append_right(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t len = char_count(text);
  if (len < width) append_spaces(out, width - len);
  out.append(text);
}

void append_left(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  const std::size_t len = char_count(text);
  if (len < width) append_spaces(out, width - len);
}

std::string_view invoice_type_word(InvoiceType t) {
  switch (t) {
    case InvoiceType::Normal: return "ПРОМЕТ";
    case InvoiceType::ProForma: return "ПРЕДРАЧУН";
    case InvoiceType::Copy: return "КОПИЈА";
    case InvoiceType::Training: return "ОБУКА";
    case InvoiceType::Advance: return "АВАНС";
  }
  // Reached only for a value outside the cases above, which then reads as a normal sale.
  return "ПРОМЕТ";
}

std::string_view payment_label(PaymentType t) {
  switch (t) {
    case PaymentType::Cash: return "Готовина:";
    case PaymentType::Card: return "Платна картица:";
    case PaymentType::Check: return "Чек:";
    case PaymentType::WireTransfer: return "Пренос на рачун:";
    case PaymentType::Voucher: return "Ваучер:";
    case PaymentType::MobileMoney: return "Инстант плаћање:";
    // Leaves the switch to share the fallback text with unlisted values.
    case PaymentType::Other: break;
  }
  return "Друго безготовинско плаћање:";
}

// Lines are collected without endings and joined once at the end, each
// followed by CR LF; an element may already hold several CR LF-joined lines.
class Lines {
 public:
  void add(std::string_view line) {
    text_.append(line);
    text_.append(kCrLf);
  }
  void add_repeated(char c, std::size_t n) {
    text_.append(n, c);
    text_.append(kCrLf);
  }
  // Moves the buffer out, so it has to be the last call on the object.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

std::string format_amount(std::int64_t amount) { return format_wide_amount(amount); }

// The loop body runs before the test, which is how an empty text yields one empty piece. For
// non-empty text the cut must be above zero and within the text, or the loop would not advance
// properly.
std::vector<std::string> split_lines_40(std::string_view text) {
  std::vector<std::string> pieces;
  do {
    const std::size_t cut = byte_offset_of_char(text, kWidth);
    pieces.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut);
  } while (!text.empty());
  return pieces;
}

std::string centre_lines(std::string_view text) {
  std::string out;
  bool first = true;
  for (const std::string& piece : split_lines_40(text)) {
    if (!first) out.append(kCrLf);
    first = false;
    // Pieces hold at most 40 characters, so the subtraction cannot wrap. A piece of 5 leaves 35
    // spaces: 17 on the left and 18 on the right.
    const std::size_t pad = kWidth - char_count(piece);
    append_spaces(out, pad / 2);
    out.append(piece);
    append_spaces(out, pad - pad / 2);
  }
  return out;
}

std::string receipt_row(std::string_view label, std::string_view value) {
  const std::size_t c = char_count(label);
  const std::size_t d = char_count(value);
  std::string out(label);
  // The strict comparison reserves one space: 20 + 19 characters share a line, 20 + 20 do not.
  if (c + d < kWidth) {
    append_spaces(out, kWidth - c - d);
    out.append(value);
    return out;
  }
  for (const std::string& piece : split_lines_40(value)) {
    out.append(kCrLf);
    out.append(piece);
  }
  return out;
}

std::string format_receipt_datetime(std::string_view text) {
  if (text.size() < 19) return std::string(text);
  // Every cut must fall between characters, or the text is kept as it is.
  auto boundary = [&](std::size_t i) {
    return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  };
  // These are the ends of the four cuts: year 0-4, month 5-7, day 8-10, time 11-19. The bytes at
  // 4, 7 and 10 are skipped whatever they hold.
  for (std::size_t i : {0, 4, 5, 7, 8, 10, 11, 19}) {
    if (!boundary(i)) return std::string(text);
  }
  std::string out;
  out.reserve(20);
  out.append(text.substr(8, 2)).append(".");
  out.append(text.substr(5, 2)).append(".");
  out.append(text.substr(0, 4)).append(". ");
  out.append(text.substr(11, 8));
  return out;
}

std::string format_receipt_quantity(double quantity) {
  char buf[400];  // enough for any finite double in fixed notation
  // Zero decimals print no point, so 3 gives "3", while 1.5 gives "1.500" and then "1,500".
  // Infinity and NaN count as not whole.
  const bool whole = std::isfinite(quantity) && std::trunc(quantity) == quantity;
  const auto res = std::to_chars(buf, buf + sizeof buf, quantity, std::chars_format::fixed,
                                 whole ? 0 : 3);
  std::string out(buf, res.ptr);
  for (char& ch : out) {
    if (ch == '.') ch = ',';
  }
  return out;
}

std::string render_receipt_journal(const JournalInput& input) {
  const InvoiceRequest& request = input.request;
  const bool refund = request.transactionType == TransactionType::Refund;
  // Only a normal or advance invoice from a real element is fiscal. This choice sets the title,
  // the notice and the closing line together.
  const bool fiscal = !input.nonFiscal && (request.invoiceType == InvoiceType::Normal ||
                                           request.invoiceType == InvoiceType::Advance);
  Lines lines;

  lines.add(fiscal ? kFiscalTitle : kNonFiscalTitle);

  const ReceiptTaxpayer& tp = input.taxpayer;
  // An empty text still takes a line, of 40 spaces.
  for (std::string_view text : {tp.tin, tp.businessName, tp.locationName, tp.address, tp.district}) {
    lines.add(centre_lines(text));
  }

  auto optional_row = [&](std::string_view label, const std::optional<std::string>& value,
                          bool is_time) {
    // Only an unset field is left out; a field set to an empty text still prints its label.
    if (!value) return;
    lines.add(receipt_row(label, is_time ? format_receipt_datetime(*value) : *value));
  };
  optional_row("Касир:", request.cashier, false);
  optional_row("ИД купца:", request.buyerId, false);
  optional_row("Опционо поље купца:", request.buyerCostCenterId, false);
  optional_row("ЕСИР број:", request.invoiceNumber, false);
  optional_row("ЕСИР време:", request.dateAndTimeOfIssue, true);
  optional_row("Реф. број:", request.referentDocumentNumber, false);
  optional_row("Реф. време:", request.referentDocumentDT, true);

  {
    std::string kind(invoice_type_word(request.invoiceType));
    kind.append(" ").append(refund ? "РЕФУНДАЦИЈА" : "ПРОДАЈА");
    const std::size_t len = char_count(kind);
    // "ПРОМЕТ ПРОДАЈА" has 14 characters, leaving 26 dashes, 13 on each side. With an odd count
    // the extra dash goes right.
    const std::size_t dashes = len < kWidth ? kWidth - len : 0;
    std::string line(dashes / 2, '-');
    line.append(kind);
    line.append(dashes - dashes / 2, '-');
    lines.add(line);
  }

  lines.add("Артикли");
  lines.add_repeated('=', kWidth);
  lines.add(kItemHeader);

  Wide items_total = 0;
  for (const InvoiceItem& item : request.items) {
    std::string head = item.name;
    head.append(" (");
    for (std::size_t i = 0; i < item.labels.size(); ++i) {
      if (i > 0) head.append(", ");
      head.append(item.labels[i]);
    }
    head.append(")");
    for (const std::string& piece : split_lines_40(head)) {
      std::string line;
      // Pads the last piece too, so name lines fill the full width.
      append_left(line, piece, kWidth);
      lines.add(line);
    }

    // The amount is widened before the sign changes, so even the lowest 64-bit value can be
    // negated.
    const Wide total = refund ? -static_cast<Wide>(item.totalAmount) : item.totalAmount;
    std::string line;
    // The columns 13 + 11 + 16 make 40. A longer value widens the line instead of being cut.
    append_right(line, format_amount(item.unitPrice), 13);
    append_right(line, format_receipt_quantity(item.quantity), 11);
    append_right(line, format_wide_amount(total), 16);
    lines.add(line);
    // Adds the amount without the refund sign: a refund of 100,00 shows -100,00 in its item row
    // but 100,00 in the total.
    items_total += item.totalAmount;
  }

  lines.add_repeated('-', kWidth);
  lines.add(receipt_row(refund ? "Укупна рефундација:" : "Укупан износ:",
                        format_wide_amount(items_total)));
  for (const Payment& p : request.payment) {
    lines.add(receipt_row(payment_label(p.paymentType), format_amount(p.amount)));
  }
  lines.add_repeated('=', kWidth);

  if (!fiscal) {
    lines.add(centre_lines(kNonFiscalNotice));
    lines.add_repeated('=', kWidth);
  }

  lines.add(kTaxHeader);
  // Sums the unrounded amounts and rounds once at the end, so the total can differ from the
  // printed rows: two taxes of 0.005 print as 0,01 each and 0,01 together.
  double tax_sum = 0;
  for (const TaxItem& tax : input.taxItems) {
    std::string rate = format_wide_amount(to_units(tax.rate));
    if (tax.categoryType != 2) rate.push_back('%');
    std::string line;
    // The columns 6 + 11 + 9 + 14 make 40.
    append_left(line, tax.label, 6);
    append_right(line, tax.categoryName, 11);
    append_right(line, rate, 9);
    append_right(line, format_wide_amount(to_units(tax.amount)), 14);
    lines.add(line);
    tax_sum += tax.amount;
  }
  lines.add_repeated('-', kWidth);
  lines.add(receipt_row("Укупан износ пореза:", format_wide_amount(to_units(tax_sum))));
  lines.add_repeated('=', kWidth);

  // This time arrives already formatted, unlike the request's times above, so it is printed
  // unchanged.
  lines.add(receipt_row("ПФР време:", input.receiptTime));
  lines.add(receipt_row("ПФР број рачуна:", input.invoiceNumber));
  lines.add(receipt_row("Бројач рачуна:", input.invoiceCounter));
  lines.add_repeated('=', kWidth);

  // A non-fiscal receipt closes with the same line it opened with.
  lines.add(fiscal ? kFiscalEnd : kNonFiscalTitle);
  return lines.take();
}

}  // namespace lpfr
