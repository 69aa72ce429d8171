// The recognition routes: one image as an upload, base64 text, a raw body or
// a URL, or several images at once, each with a twin under /api/anpr/mmc
// that asks for vehicle attributes as well.
//
// Every picture goes to recognition through submit_recognition, as the MCP
// tools' do: a place in the queue of the request's client, a turn on a
// recognition worker among the clients' turns, withdrawal (unstarted) when
// the client goes; the handler's request thread waits meanwhile, lending
// its place to another request thread, and stores the result itself
// (store_recognition; a batch in item order). Single-image routes answer
// ANPRResponse without null fields: a refusal while the models are missing,
// or of a picture that alone has more pixels than server.megapixels_in_flight
// allows, is a 503 fault without Retry-After (no wait helps); any other
// failure is counted in the "errors" figure, logged with the route's prefix
// and answered 200 with the failed record. Batch routes
// turn every failure of one image into a failed item (counted, not logged
// unless a library failed), and hold the pictures of one request to a pixel
// budget checked from their headers before any is decoded. A failure to get
// memory answers "not enough memory to decode the image" (describe_failure).
// Nothing of a picture withdrawn for a client that has gone is stored or
// counted. A picture refused by the queues (the client's, or the server's)
// answers 503 with Retry-After at once. A batch picture that does not fit
// waits for the batch's own earlier pictures to end first (submit_batch),
// as does one whose place another client's picture took, and is a failed
// item only when what others hold leaves no room for it; a picture over the
// server's pixel budget is a failed item naming the setting. A batch none
// of whose pictures finds a place, or all of whose pictures gave way while
// they waited (their request's body made room for another's), answers 503
// as a whole. A store busy with another program (its file held past the
// store's 5 s wait) stores nothing of a picture: a single-image route
// answers 503 with Retry-After and the failed record, a batch item fails
// "503: ...", and a batch none of whose pictures was stored so answers 503
// with Retry-After as a whole.
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "imaging/picture.h"
#include "net/url_guard.h"
#include "server/core/recognition_pool.h"
#include "server/core/recognition_service.h"
#include "server/core/server_log.h"
#include "server/endpoints/recognition_schemas.h"
#include "server/endpoints/registry.h"
#include "server/http/server.h"

namespace zantrel::server {
namespace {

// More images than this in one batch request are refused (400).
constexpr std::size_t kMaxBatchImages = 100;

// What a route asks of the service and how it reports a failure.
struct Flavour {
  bool use_mmc;
  const char* log_prefix;
};

// One picture through the queues, waited for, and stored from this thread.
ProcessImageResult recognise(Recognition& recognition, const web::Request& r, std::string_view bytes,
                             const std::optional<std::string>& region, bool use_mmc) {
  return store_recognition(recognition, submit_recognition(recognition, r.caller(), bytes, region, use_mmc).take());
}

// The answer of a single-image route around `run`, which yields the
// service's result. A refusal is a 503 fault (with Retry-After at the
// recognition bounds, where the client may come back shortly; a client that
// has gone reads no answer), a store busy with another program 503 with
// Retry-After and the failed record (nothing stored), a failure
// is counted, logged and answered 200 with the failed record.
template <class Run>
web::Response answer_one(Recognition& recognition, const Flavour& flavour, Run&& run) {
  try {
    const ProcessImageResult result = run();
    return web::Response::json(_build_response(result).to_json(true));
  } catch (const web::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    const RecognitionFailure failure = account_failure(recognition, e, flavour.log_prefix);
    using Kind = RecognitionFailure::Kind;
    if (failure.kind == Kind::busy) throw web::busy_fault(failure.text.answer);
    // Nothing stored: the failed record, as a busy server's answer.
    if (failure.kind == Kind::store_busy)
      return web::busy_answer(web::Response::json(_error_response(failure.text.answer).to_json(true)));
    if (failure.refused()) throw web::HttpError(503, failure.text.answer);
    return web::Response::json(_error_response(failure.text.answer).to_json(true));
  }
}

// ---------------------------------------------------------------- single images

web::Handler file_handler(Recognition& recognition, Flavour flavour) {
  return [&recognition, flavour](const web::Request& r) {
    return answer_one(recognition, flavour, [&] {
      return recognise(recognition, r, r.file("image")->content, r.text("region"), flavour.use_mmc);
    });
  };
}

web::Handler base64_handler(Recognition& recognition, Flavour flavour) {
  return [&recognition, flavour](const web::Request& r) {
    return answer_one(recognition, flavour, [&] {
      const Json& body = r.body_model();
      std::optional<std::string> region;
      if (body["region"].is_string()) region = body["region"].get<std::string>();
      // Decoded over the model's text itself: the picture takes the memory
      // its text took (charged with the body), no second copy.
      std::string bytes = r.take_body_text("image");
      base64_decode_in_place(bytes);
      return recognise(recognition, r, bytes, region, flavour.use_mmc);
    });
  };
}

web::Handler binary_handler(Recognition& recognition, Flavour flavour) {
  return [&recognition, flavour](const web::Request& r) {
    return answer_one(recognition, flavour, [&] {
      return recognise(recognition, r, r.body(), r.text("region"), flavour.use_mmc);
    });
  };
}


web::Handler url_handler(Recognition& recognition, const net::FetchPolicy& url_fetch, Flavour flavour) {
  return [&recognition, &url_fetch, flavour](const web::Request& r) {
    return answer_one(recognition, flavour, [&] {
      // Parsed within what the request may cost, as every JSON body is.
      const Json data = r.parse_json_body(r.body());
      if (!data.is_object()) throw TypeError("the request body must be a JSON object");
      const Json url = data.contains("url") ? data["url"] : Json(nullptr);
      const Json region_value = data.contains("region") ? data["region"] : Json(nullptr);
      if (!truthy(url)) throw web::HttpError(400, "Missing 'url' field");
      if (!url.is_string()) throw TypeError("'url' must be text");
      if (!region_value.is_null() && !region_value.is_string()) throw TypeError("'region' must be text");
      // Fetched apart from this thread (the handler runs again once the
      // bytes are in), bounded and charged like an upload.
      const std::string_view bytes = [&] {
        try {
          return r.fetched(url.get<std::string>(), url_fetch,
                           net::FetchOptions{.max_bytes = web::kDefaultMaxBodyBytes});
        } catch (const net::UrlRefused& e) {
          throw web::HttpError(400, e.what());
        }
      }();
      std::optional<std::string> region;
      if (region_value.is_string()) region = region_value.get<std::string>();
      return recognise(recognition, r, bytes, region, flavour.use_mmc);
    });
  };
}

// ---------------------------------------------------------------- batches

Json failed_item(std::size_t index, const std::string& filename, const std::string& error) {
  Json item = Json::object();
  item["index"] = static_cast<int64_t>(index);
  item["filename"] = filename;
  item["success"] = false;
  item["error"] = error;
  return item;
}

// The pictures of a batch that may be decoded, by the batch's pixel budget,
// from the pixels their headers claim: in upload order, each picture whose
// pixels fit in what is left of `budget` takes its share; one that does not
// fit gets the text of its refusal. Parts that are not pictures, and
// pictures over the single-picture limit (0 pixels), take no share (their
// decode fails from the header with its own text).
std::vector<std::optional<std::string>> over_budget(const std::vector<int64_t>& pixels, int64_t budget) {
  std::vector<std::optional<std::string>> refusals(pixels.size());
  int64_t taken = 0;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    if (pixels[i] <= 0) continue;
    if (pixels[i] > budget - taken) {
      refusals[i] = "Batch pixel budget exceeded: this picture's " + std::to_string(pixels[i]) +
                    " pixels would bring the batch over its " + std::to_string(budget) + " pixels (" +
                    std::to_string(taken) + " taken by the pictures before it)";
      continue;
    }
    taken += pixels[i];
  }
  return refusals;
}

web::Handler batch_handler(Recognition& recognition, Flavour flavour) {
  return [&recognition, flavour](const web::Request& r) {
    const std::vector<const web::FormPart*> images = r.files("images");
    if (images.size() > kMaxBatchImages)
      throw web::HttpError(400, "Too many images in one batch: " + std::to_string(images.size()) + " (at most " +
                                    std::to_string(kMaxBatchImages) + ")");
    const Caller caller = r.caller();
    const std::optional<std::string> region = r.text("region");
    // Each picture's header is read once: its pixels count for the batch's
    // budget and in the queues.
    std::vector<int64_t> pixels(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) pixels[i] = RecognitionAdmission::pixels_of(images[i]->content);
    const std::vector<std::optional<std::string>> refusals = over_budget(pixels, recognition.batch_pixel_budget());

    // Every picture is handed to recognition as soon as the queues take it
    // (a picture its own batch keeps out waits for it: submit_batch); the
    // answers are collected and stored in upload order, whatever order they
    // finish in. A ticket left behind (a failure, the client gone) is
    // withdrawn or waited for before the request, which owns the bytes, ends.
    std::vector<BatchPicture> pictures;
    pictures.reserve(images.size());
    for (std::size_t i = 0; i < images.size(); ++i)
      pictures.push_back({.bytes = images[i]->content,
                          .pixels = pixels[i],
                          .refused = refusals[i] ? std::make_exception_ptr(ValueError(*refusals[i])) : nullptr});
    BatchTickets batch = submit_batch(recognition, caller, pictures, region, flavour.use_mmc);
    // No place for any picture of it: the batch as a whole.
    if (batch.busy()) throw web::busy_fault(*batch.busy());

    Json items = Json::array();
    int64_t total_plates = 0;
    // Pictures that gave way to others while they waited (the request's
    // body made room for another's): when all did, nothing of the batch
    // was done, and it is refused as a whole, as one that found no place.
    std::size_t gave_way = 0;
    std::string gave_way_text;
    // Pictures not stored for a store busy with another program.
    std::size_t not_stored = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
      const std::string& name = images[i]->filename.value_or("");
      const std::string filename = name.empty() ? "image_" + std::to_string(i) : name;
      try {
        const Json record = _build_response(store_recognition(recognition, batch.take(i))).to_json(false);
        Json item = Json::object();
        item["index"] = static_cast<int64_t>(i);
        item["filename"] = filename;
        item["success"] = true;
        for (const auto& [key, value] : record.items()) item[key] = value;
        total_plates += static_cast<int64_t>(item["results"].size());
        items.push_back(std::move(item));
      } catch (const std::exception& e) {
        // A picture not carried out for a client that has gone, or while
        // the server was at its bounds, is no failure to count; one refused
        // for want of models is, and says it was a 503.
        const RecognitionFailure failure = account_batch_failure(recognition, e);
        using Kind = RecognitionFailure::Kind;
        if (failure.gave_way && gave_way++ == 0) gave_way_text = failure.text.answer;
        if (failure.kind == Kind::store_busy) ++not_stored;
        const bool said_503 = failure.kind == Kind::models_missing || failure.kind == Kind::store_busy;
        items.push_back(failed_item(i, filename, said_503 ? "503: " + failure.text.answer : failure.text.answer));
      }
    }
    if (gave_way > 0 && gave_way == images.size()) throw web::busy_fault(gave_way_text);
    // The store took none of them (another program held it): nothing of
    // the batch is stored, and it is refused as a whole likewise.
    if (not_stored > 0 && not_stored == images.size()) throw web::busy_fault(kStoreBusyText);
    Json answer = Json::object();
    answer["total_images"] = static_cast<int64_t>(images.size());
    answer["total_plates"] = total_plates;
    answer["results"] = std::move(items);
    return web::Response::json(std::move(answer));
  };
}

// ---------------------------------------------------------------- table

const char* const kFileExample = "\n\n    curl -X POST http://localhost:8000";

// What a single-picture route answers besides 200 and 422: `own`, the
// refusals at the recognition bounds and without models, and the answers
// of every route with a body. (A picture that cannot be read is a 200
// answer with success false.)
std::vector<web::OtherAnswer> single_answers(std::vector<web::OtherAnswer> own) {
  own.push_back({503, "The models are not loaded (no Retry-After; GET /api/health tells when they are). Nothing "
                      "was done or stored."});
  own.push_back({503,
                 "Server busy: too many requests wait for a recognition, or too many picture pixels are in flight. "
                 "Nothing was done or stored; send the request again after Retry-After seconds.",
                 true});
  own.push_back({503,
                 "The history store is busy: another program holds its file. The picture's result was not stored "
                 "(the answer is its failed record, success false); send the request again after Retry-After seconds.",
                 true});
  own.push_back({503, "A picture that alone has more pixels than server.megapixels_in_flight allows (no Retry-After: "
                      "it is refused until that setting is raised). Nothing was done or stored."});
  return answers::with_body(std::move(own));
}

web::Route single_route(std::string path, std::string name, const char* tag, std::string description,
                        std::vector<web::Param> params, std::vector<web::OtherAnswer> own_answers,
                        web::Handler handler) {
  return web::Route{.method = "POST",
                    .path = std::move(path),
                    .name = std::move(name),
                    .tags = {tag},
                    .description = std::move(description),
                    .params = std::move(params),
                    .response_schema = anpr_response_ref(),
                    .other_answers = single_answers(std::move(own_answers)),
                    .handler = std::move(handler)};
}

}  // namespace

void register_recognition_routes(web::RouteTable& routes, Recognition& recognition,
                                 const net::FetchPolicy& url_fetch) {
  add_recognition_schemas(routes);

  auto file_params = [] { return std::vector<web::Param>{web::form_file("image"), web::form_field("region")}; };
  auto batch_params = [] { return std::vector<web::Param>{web::form_files("images"), web::form_field("region")}; };
  auto region_query = [] { return std::vector<web::Param>{web::query("region", web::ParamType::string)}; };
  const std::vector<web::OtherAnswer> form_answers = {answers::form_unparsable()};
  const std::vector<web::OtherAnswer> url_answers = {
      {400, "No url given, or an address the server does not fetch: not http or https, or a host that is internal "
            "or not globally reachable (unless ZANTREL_URL_FETCH_ALLOW allows it)."}};
  const std::vector<web::OtherAnswer> batch_answers = answers::with_body(
      {answers::form_unparsable(), {400, "More than 100 images."},
       {503,
        "Server busy: too many requests wait for a recognition. Nothing was done or stored; send the request again "
        "after Retry-After seconds. (A picture refused on its own is a failed item of the 200 answer: one refused "
        "while the models are not loaded or the server is busy may be sent again; one with more pixels than "
        "server.megapixels_in_flight allows, once that setting is raised.)",
        true},
       {503,
        "The history store is busy: another program holds its file, and none of the pictures was stored; send the "
        "request again after Retry-After seconds. (A picture not stored so while others were is a failed item "
        "\"503: ...\" of the 200 answer.)",
        true}});
  const Json url_request = request_body_schema(
      routes, "ImageUrlRequest",
      {{"url", {{"type", "string"}, {"description", "http(s) address of the picture"}}},
       {"region", {{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "null"}}})}}}},
      {"url"});

  // The plain routes, then their vehicle-attribute twins: the same five
  // inputs under each prefix, with their own names, texts and log prefixes.
  struct Texts {
    const char* name;
    std::string description;
    const char* log_prefix;
  };
  struct Family {
    const char* prefix;  // "/api/anpr", "/api/anpr/mmc"
    const char* name;    // "anpr", "anpr_mmc"
    const char* tag;
    bool use_mmc;
    Texts file, base64, binary, url, batch;
  };
  const Family families[] = {
      {"/api/anpr", "anpr", "Detection", false,
       {"file",
        std::string("Detect license plates from uploaded image file (local only, no MMC).") + kFileExample +
            "/api/anpr -F \"image=@car.jpg\"",
        "ANPR error: "},
       {"base64", "Detect plates from base64-encoded image (local only, no MMC).", "ANPR base64 error: "},
       {"binary", "Detect plates from raw binary image data (local only, no MMC).", "ANPR binary error: "},
       {"url", "Detect plates from image URL (local only, no MMC).", "ANPR URL error: "},
       {"batch", "Detect plates from multiple images (local only, no MMC).", ""}},
      {"/api/anpr/mmc", "anpr_mmc", "Detection + MMC", true,
       {"file",
        std::string("Detect plates + MMC cloud enrichment (make, model, color, type, side, nation, plate).") +
            kFileExample + "/api/anpr/mmc -F \"image=@car.jpg\"",
        "ANPR+MMC error: "},
       {"base64", "Detect plates + MMC from base64-encoded image.", "ANPR+MMC base64 error: "},
       {"binary", "Detect plates + MMC from raw binary image data.", "ANPR+MMC binary error: "},
       {"url", "Detect plates + MMC from image URL.", "ANPR+MMC URL error: "},
       {"batch", "Detect plates + MMC from multiple images.", ""}},
  };
  for (const Family& f : families) {
    const std::string prefix = f.prefix;
    const std::string name = f.name;
    auto flavour = [&f](const Texts& t) { return Flavour{f.use_mmc, t.log_prefix}; };
    // The file route is the prefix itself.
    routes.add(single_route(prefix, name + "_" + f.file.name, f.tag, f.file.description, file_params(), form_answers,
                            file_handler(recognition, flavour(f.file))));
    web::Route base64 = single_route(prefix + "/base64", name + "_" + f.base64.name, f.tag, f.base64.description, {},
                                     {}, base64_handler(recognition, flavour(f.base64)));
    base64.body = base64_image_request();
    routes.add(std::move(base64));
    routes.add(single_route(prefix + "/binary", name + "_" + f.binary.name, f.tag, f.binary.description,
                            region_query(), {}, binary_handler(recognition, flavour(f.binary))));
    web::Route url = single_route(prefix + "/url", name + "_" + f.url.name, f.tag, f.url.description, {}, url_answers,
                                  url_handler(recognition, url_fetch, flavour(f.url)));
    url.request_schema = url_request;
    routes.add(std::move(url));
    routes.add(web::Route{.method = "POST",
                          .path = prefix + "/batch",
                          .name = name + "_" + f.batch.name,
                          .tags = {f.tag},
                          .description = f.batch.description,
                          .params = batch_params(),
                          .other_answers = batch_answers,
                          .handler = batch_handler(recognition, flavour(f.batch))});
  }
}

}  // namespace zantrel::server
