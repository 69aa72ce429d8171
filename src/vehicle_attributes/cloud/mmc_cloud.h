#pragma once
// Client of the cloud vehicle-attribute service: one multipart request per
// image carrying a JPEG of the image and its plate list; the answer adds
// make, model, colour, type, side and plate nation per plate.
//
// Configuration (read at construction):
//   ZANTREL_MMC_URL            the service address requests are posted to
//   ZANTREL_MMC_SECRET_HEADER  name of the header carrying the service secret
//                              (default "X-MMC-Secret"; empty sends no secret)
#include <opencv2/core.hpp>

#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "pipeline/model_api.h"
#include "imaging/picture.h"

namespace zantrel {

class za_anpr_mmc : public VehicleAttributeClient {
 public:
  // ValueError "Invalid credentials" without a user id or signature;
  // RuntimeError "MMC endpoint unavailable" without a service address.
  za_anpr_mmc(const std::optional<std::string>& user_name, const std::optional<std::string>& signature,
              const std::optional<std::string>& mmc_secret = std::string());

  // One request for all plates of the image. ValueError "Empty ANPR results"
  // or "Invalid image"; every failure of the exchange is a RuntimeError.
  Json enrich(const cv::Mat& image, const Json& anpr_results) override { return enrich(image, anpr_results, 10); }
  Json enrich(const cv::Mat& image, const Json& anpr_results, int timeout);
  Json enrich(const imaging::Picture& image, const Json& anpr_results, int timeout = 10);
  Json enrich_encoded(const std::string& image_bytes, const Json& anpr_results, int timeout = 10);

  // The account's usage figures {mmc_daily_limit, mmc_calls_today,
  // mmc_remaining}, or {error}; never throws.
  Json status(int timeout = 10) const;

  // Sends one recognition request; the answer without _client_sec.
  Json _post_mmc_anpr(const std::string& img_bytes, const Json& anpr_results, int timeout) const;
  // The multipart body for a boundary (exposed so its bytes can be checked).
  std::string _multipart_body(const std::string& boundary, const std::string& img_bytes, const Json& anpr_results) const;

  // JPEG bytes for the service: small encoded input passes unchanged; other
  // images are bounded to 640 pixels and 204800 bytes. Empty on failure.
  std::string _to_jpeg_bytes(const std::string& encoded) const;
  std::string _to_jpeg_bytes(const imaging::Picture& picture) const;
  std::string _to_jpeg_bytes(const cv::Mat& array) const;
  virtual std::string _jpeg_encode(const imaging::Picture& picture, int quality) const;

  // The usage address derived from a service address.
  static std::string usage_url(const std::string& service_url);

  const std::string& url() const { return _url; }

  // Wall clock in seconds since the epoch; replaceable for reproducible bodies.
  std::function<double()> _clock;

  std::string _user, _sig;
  std::optional<std::string> _mmc_secret;
  std::string _url, _hdr;

 private:
  std::string prepare(imaging::Picture picture) const;
  Json timed_post(const std::string& jpeg, const Json& anpr_results, int timeout);
};

}  // namespace zantrel
