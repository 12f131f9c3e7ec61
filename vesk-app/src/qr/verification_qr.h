// The verification URL of a receipt as a QR code picture: a GIF file in
// standard base64, for the invoice result's verificationQRCode.
//
//   std::optional<std::string> gif = render_verification_qr(url);
//   result.verificationQRCode = gif;  // null when nothing
//
// The symbol is level L, the smallest version, optimally segmented, mask by
// the standard's penalty. Each module is 4 x 4 pixels inside a white border of
// 16 pixels, so S = 4 * (17 + 4 * version + 8). Stateless and thread-safe.
#ifndef VESK_QR_VERIFICATION_QR_H_
#define VESK_QR_VERIFICATION_QR_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Nothing when the URL's bytes do not fit a version 40 symbol at level L
// (e.g. more than 2953 lower-case letters) or when drawing or writing fails.
[[nodiscard]] std::optional<std::string> render_verification_qr(std::string_view url);

// render_verification_qr(url) on another thread, so the caller can write a
// file meanwhile. The drawings of the process share one thread, started at
// the first and kept (a thread a receipt would cost about what the overlap
// wins). When no thread can be had, take() draws the picture itself. An
// empty url draws nothing.
//
//   QrDrawing drawing(result.verificationUrl);
//   ...                                     // meanwhile
//   result.verificationQRCode = drawing.take();
class QrDrawing {
 public:
  explicit QrDrawing(std::string url);
  ~QrDrawing();  // waits for the drawing when it is not taken
  QrDrawing(const QrDrawing&) = delete;
  QrDrawing& operator=(const QrDrawing&) = delete;

  // The picture, once: waits for the drawing. Nothing for an empty url.
  [[nodiscard]] std::optional<std::string> take();

  struct Job;

 private:
  std::string url_;                // drawn by take() when no thread took the job
  std::shared_ptr<Job> job_;       // the drawing thread's, until it is done
};

}  // namespace vesk

#endif  // VESK_QR_VERIFICATION_QR_H_
