// The recognition routes: one image as an upload, base64 text, a raw body or
// a URL, or several images at once, each with a twin under /api/anpr/mmc
// that asks for vehicle attributes as well.
//
// Every image is recognised by process_image on the recognition pool that
// `executor` holds when the image is handed over; the handler's connection
// thread waits for it. Single-image routes answer ANPRResponse without null
// fields: a refusal while the models are missing is a 503 fault, any other
// failure is counted in error_count, logged with the route's prefix and
// answered 200 with the failed record. Batch routes turn every failure of
// one image into a failed item (counted, not logged unless a library
// failed), and hold the pictures of one request to a pixel budget checked
// from their headers before any is decoded. A failure to get memory answers
// "not enough memory to decode the image" (describe_failure). Work queued
// for a client that has gone is withdrawn before it starts; nothing of it is
// stored or counted. A request holds a place among those waiting for
// recognition, and each picture its pixels of the server's budget (from its
// header), until its recognition has ended; beyond those bounds a request is
// answered 503 with Retry-After at once. A batch picture that does not fit
// waits for the batch's own earlier pictures to end first, and is a failed
// item only when what others hold leaves no room for it.
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "imaging/picture.h"
#include "net/url_guard.h"
#include "server/core/recognition_pool.h"
#include "server/core/recognition_service.h"
#include "server/core/server_log.h"
#include "server/core/server_context.h"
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

std::string client_of(const web::Request& r) { return r.client_host().empty() ? "unknown" : r.client_host(); }

// Runs the service on the current recognition pool and waits for it. The
// job is withdrawn, unstarted, when the request's client goes while it
// waits in the queue (JobWithdrawn). The request takes a place among those
// waiting for recognition and the picture its pixels of the server's
// budget, both until its recognition has ended (RecognitionBusy beyond them).
// The worker does the work on the picture; the row is stored from this
// thread (store_recognition), so that the worker does not wait for the
// store's commit.
ProcessImageResult recognise(ServerContext& ctx, const web::Request& r, std::string_view bytes, const std::string& client,
                             const std::optional<std::string>& region, bool use_mmc) {
  const auto& presence = r.presence();
  if (presence->gone()) throw JobWithdrawn();
  const auto waiting = ctx.admission.enter(client);
  const auto pixels = ctx.admission.hold_pixels(client, RecognitionAdmission::pixels_of(bytes));
  auto [result, job] =
      ctx.executor.submit_withdrawable([&] { return recognise_picture(ctx, bytes, client, region, use_mmc); });
  presence->on_gone([job = std::move(job)] { job->withdraw(); });
  return store_recognition(ctx, result.get());
}

// A refusal at the server's recognition bounds: nothing was done, nothing
// counts; the client may come back shortly.
web::HttpError busy_fault(const RecognitionBusy& e) {
  return web::HttpError(503, e.what(), {{"Retry-After", std::to_string(kRecognitionRetryAfterSec)}});
}

// The answer of a single-image route around `run`, which yields the
// service's result.
template <class Run>
web::Response answer_one(ServerContext& ctx, const Flavour& flavour, Run&& run) {
  try {
    const ProcessImageResult result = run();
    return web::Response::json(_build_response(result).to_json(true));
  } catch (const web::HttpError&) {
    throw;
  } catch (const ModelsNotLoaded& e) {
    throw web::HttpError(503, e.what());
  } catch (const JobWithdrawn& e) {
    // Nobody is left to read an answer; nothing was done, nothing counts.
    throw web::HttpError(503, e.what());
  } catch (const RecognitionBusy& e) {
    throw busy_fault(e);
  } catch (const std::exception& e) {
    ++ctx.state.error_count;
    const FailureText failure = describe_failure(e);
    // A client can send junk in a loop: its lines are limited in rate.
    add_client_log(ctx, flavour.log_prefix, std::string(flavour.log_prefix) + failure.log, "error");
    return web::Response::json(_error_response(failure.answer).to_json(true));
  }
}

// ---------------------------------------------------------------- single images

web::Handler file_handler(ServerContext& ctx, Flavour flavour) {
  return [&ctx, flavour](const web::Request& r) {
    return answer_one(ctx, flavour, [&] {
      const std::string client = client_of(r);
      return recognise(ctx, r, r.file("image")->content, client, r.text("region"), flavour.use_mmc);
    });
  };
}

web::Handler base64_handler(ServerContext& ctx, Flavour flavour) {
  return [&ctx, flavour](const web::Request& r) {
    return answer_one(ctx, flavour, [&] {
      const std::string client = client_of(r);
      const Json& body = r.body_model();
      // Decoded from the model's text without a copy of it: the text and
      // the bytes are the only copies held.
      const std::string bytes = base64_decode(body["image"].get_ref<const std::string&>());
      std::optional<std::string> region;
      if (body["region"].is_string()) region = body["region"].get<std::string>();
      return recognise(ctx, r, bytes, client, region, flavour.use_mmc);
    });
  };
}

web::Handler binary_handler(ServerContext& ctx, Flavour flavour) {
  return [&ctx, flavour](const web::Request& r) {
    return answer_one(ctx, flavour, [&] {
      const std::string client = client_of(r);
      return recognise(ctx, r, r.body(), client, r.text("region"), flavour.use_mmc);
    });
  };
}


web::Handler url_handler(ServerContext& ctx, Flavour flavour) {
  return [&ctx, flavour](const web::Request& r) {
    return answer_one(ctx, flavour, [&] {
      const Json data = parse_json(r.body());
      if (!data.is_object()) throw TypeError("the request body must be a JSON object");
      const Json url = data.contains("url") ? data["url"] : Json(nullptr);
      const Json region_value = data.contains("region") ? data["region"] : Json(nullptr);
      if (!truthy(url)) throw web::HttpError(400, "Missing 'url' field");
      if (!url.is_string()) throw TypeError("'url' must be text");
      if (!region_value.is_null() && !region_value.is_string()) throw TypeError("'region' must be text");
      net::CheckedUrl target;
      try {
        target = net::check_fetch_url(url.get<std::string>());
      } catch (const net::UrlRefused& e) {
        throw web::HttpError(400, e.what());
      }
      // A download is bounded like an upload.
      const std::string bytes = net::fetch_checked(target, net::FetchOptions{.max_bytes = web::kDefaultMaxBodyBytes});
      const std::string client = client_of(r);
      std::optional<std::string> region;
      if (region_value.is_string()) region = region_value.get<std::string>();
      return recognise(ctx, r, bytes, client, region, flavour.use_mmc);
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
// from their headers alone: in upload order, each picture whose pixels fit
// in what is left of `budget` takes its share; one that does not fit gets
// the text of its refusal. Parts that are not pictures, and pictures over
// the single-picture limit, take no share (their decode fails from the
// header with its own text).
std::vector<std::optional<std::string>> over_budget(const std::vector<const web::FormPart*>& images, int64_t budget) {
  std::vector<std::optional<std::string>> refusals(images.size());
  int64_t taken = 0;
  for (std::size_t i = 0; i < images.size(); ++i) {
    int64_t pixels = 0;
    try {
      const imaging::ImageHeader header = imaging::probe(images[i]->content);
      pixels = static_cast<int64_t>(header.width) * header.height;
    } catch (const std::exception&) {
      continue;
    }
    if (pixels <= 0 || pixels > imaging::kMaxImagePixels) continue;
    if (pixels > budget - taken) {
      refusals[i] = "Batch pixel budget exceeded: this picture's " + std::to_string(pixels) +
                    " pixels would bring the batch over its " + std::to_string(budget) + " pixels (" +
                    std::to_string(taken) + " taken by the pictures before it)";
      continue;
    }
    taken += pixels;
  }
  return refusals;
}

web::Handler batch_handler(ServerContext& ctx, Flavour flavour) {
  return [&ctx, flavour](const web::Request& r) {
    const AppScope& app = ctx.scope;
    const std::vector<const web::FormPart*> images = r.files("images");
    if (images.size() > kMaxBatchImages)
      throw web::HttpError(400, "Too many images in one batch: " + std::to_string(images.size()) + " (at most " +
                                    std::to_string(kMaxBatchImages) + ")");
    const std::string client = client_of(r);
    const std::optional<std::string> region = r.text("region");
    const std::vector<std::optional<std::string>> refusals = over_budget(images, app.batch_pixels);
    // One place among the requests waiting for recognition for the whole
    // batch, and each picture's pixels of the server's budget; a picture
    // that does not fit is a failed item, the others are read.
    RecognitionAdmission::Hold waiting;
    try {
      waiting = ctx.admission.enter(client);
    } catch (const RecognitionBusy& e) {
      throw busy_fault(e);
    }
    std::vector<RecognitionAdmission::Hold> pixels(images.size());

    // Every image is handed to the pool as soon as its pixels are admitted;
    // the answers are collected in upload order whatever order they finish
    // in. Every job is waited for before the request (which owns the bytes)
    // ends, but a job still queued when the client goes is withdrawn and
    // never runs.
    std::vector<std::future<ProcessImageResult>> jobs(images.size());
    std::vector<std::exception_ptr> refused(images.size());
    struct WaitForAll {
      std::vector<std::future<ProcessImageResult>>& jobs;
      ~WaitForAll() {
        for (auto& job : jobs)
          if (job.valid()) job.wait();
      }
    } wait_for_all{jobs};
    // The batch's pictures that hold pixels, oldest first. A picture that
    // does not fit waits for these to end, one after another, and tries
    // again: the batch's own pictures never refuse each other, so a batch
    // within its budget is read whole on an idle server. Only what others
    // hold (or the budget itself) makes a picture fail.
    std::deque<std::size_t> holding;
    const auto admit = [&](int64_t need) {
      for (;;) {
        try {
          return ctx.admission.hold_pixels(client, need);
        } catch (const RecognitionBusy&) {
          if (holding.empty()) throw;
          const std::size_t oldest = holding.front();
          holding.pop_front();
          jobs[oldest].wait();
          pixels[oldest] = {};
        }
      }
    };
    for (std::size_t i = 0; i < images.size(); ++i) {
      try {
        if (r.presence()->gone()) throw JobWithdrawn();
        if (refusals[i]) throw ValueError(*refusals[i]);
        const web::FormPart* part = images[i];
        const int64_t need = RecognitionAdmission::pixels_of(part->content);
        pixels[i] = admit(need);
        if (r.presence()->gone()) throw JobWithdrawn();
        auto [result, job] = ctx.executor.submit_withdrawable([&ctx, part, &client, &region, flavour] {
          return process_image(ctx, part->content, client, region, flavour.use_mmc);
        });
        jobs[i] = std::move(result);
        if (need > 0) holding.push_back(i);
        r.presence()->on_gone([job = std::move(job)] { job->withdraw(); });
      } catch (...) {
        refused[i] = std::current_exception();
      }
    }

    Json items = Json::array();
    int64_t total_plates = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
      const std::string& name = images[i]->filename.value_or("");
      const std::string filename = name.empty() ? "image_" + std::to_string(i) : name;
      try {
        if (refused[i]) std::rethrow_exception(refused[i]);
        const Json record = _build_response(jobs[i].get()).to_json(false);
        Json item = Json::object();
        item["index"] = static_cast<int64_t>(i);
        item["filename"] = filename;
        item["success"] = true;
        for (const auto& [key, value] : record.items()) item[key] = value;
        total_plates += static_cast<int64_t>(item["results"].size());
        items.push_back(std::move(item));
      } catch (const ModelsNotLoaded& e) {
        ++ctx.state.error_count;
        items.push_back(failed_item(i, filename, std::string("503: ") + e.what()));
      } catch (const JobWithdrawn& e) {
        // Not carried out for a client that has gone: no failure to count.
        items.push_back(failed_item(i, filename, e.what()));
      } catch (const RecognitionBusy& e) {
        // Not carried out while the server was at its bounds.
        items.push_back(failed_item(i, filename, e.what()));
      } catch (const std::exception& e) {
        ++ctx.state.error_count;
        const FailureText failure = describe_failure(e);
        // A library's failure is told in general terms; its own text is logged.
        if (failure.library) add_client_log(ctx, "ANPR batch error: ", "ANPR batch error: " + failure.log, "error");
        items.push_back(failed_item(i, filename, failure.answer));
      }
    }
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
  return answers::with_body(std::move(own));
}

web::Route single_route(const char* path, const char* name, const char* tag, std::string description,
                        std::vector<web::Param> params, std::vector<web::OtherAnswer> own_answers,
                        web::Handler handler) {
  return web::Route{.method = "POST",
                    .path = path,
                    .name = name,
                    .tags = {tag},
                    .description = std::move(description),
                    .params = std::move(params),
                    .response_schema = anpr_response_ref(),
                    .other_answers = single_answers(std::move(own_answers)),
                    .handler = std::move(handler)};
}

}  // namespace

void register_recognition_routes(web::RouteTable& routes, ServerContext& ctx) {
  add_recognition_schemas(routes);
  const char* plain = "Detection";
  const char* mmc = "Detection + MMC";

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
        "after Retry-After seconds. (A picture refused on its own, beyond the server's pixel budget or while the "
        "models are not loaded, is a failed item of the 200 answer, to be sent again.)",
        true}});

  // Plain routes, then their vehicle-attribute twins, in table order.
  routes.add(single_route("/api/anpr", "anpr_file", plain,
                          std::string("Detect license plates from uploaded image file (local only, no MMC).") +
                              kFileExample + "/api/anpr -F \"image=@car.jpg\"",
                          file_params(), form_answers, file_handler(ctx, {false, "ANPR error: "})));
  web::Route b64 = single_route("/api/anpr/base64", "anpr_base64", plain,
                                "Detect plates from base64-encoded image (local only, no MMC).", {}, {},
                                base64_handler(ctx, {false, "ANPR base64 error: "}));
  b64.body = base64_image_request();
  routes.add(std::move(b64));
  routes.add(single_route("/api/anpr/binary", "anpr_binary", plain,
                          "Detect plates from raw binary image data (local only, no MMC).", region_query(), {},
                          binary_handler(ctx, {false, "ANPR binary error: "})));
  const Json url_request = request_body_schema(
      routes, "ImageUrlRequest",
      {{"url", {{"type", "string"}, {"description", "http(s) address of the picture"}}},
       {"region", {{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "null"}}})}}}},
      {"url"});
  web::Route url = single_route("/api/anpr/url", "anpr_url", plain, "Detect plates from image URL (local only, no MMC).",
                                {}, url_answers, url_handler(ctx, {false, "ANPR URL error: "}));
  url.request_schema = url_request;
  routes.add(std::move(url));
  routes.add(web::Route{.method = "POST",
                        .path = "/api/anpr/batch",
                        .name = "anpr_batch",
                        .tags = {plain},
                        .description = "Detect plates from multiple images (local only, no MMC).",
                        .params = batch_params(),
                        .other_answers = batch_answers,
                        .handler = batch_handler(ctx, {false, ""})});

  routes.add(single_route("/api/anpr/mmc", "anpr_mmc_file", mmc,
                          std::string("Detect plates + MMC cloud enrichment (make, model, color, type, side, nation, "
                                      "plate).") +
                              kFileExample + "/api/anpr/mmc -F \"image=@car.jpg\"",
                          file_params(), form_answers, file_handler(ctx, {true, "ANPR+MMC error: "})));
  web::Route mmc_b64 = single_route("/api/anpr/mmc/base64", "anpr_mmc_base64", mmc,
                                    "Detect plates + MMC from base64-encoded image.", {}, {},
                                    base64_handler(ctx, {true, "ANPR+MMC base64 error: "}));
  mmc_b64.body = base64_image_request();
  routes.add(std::move(mmc_b64));
  routes.add(single_route("/api/anpr/mmc/binary", "anpr_mmc_binary", mmc,
                          "Detect plates + MMC from raw binary image data.", region_query(), {},
                          binary_handler(ctx, {true, "ANPR+MMC binary error: "})));
  web::Route mmc_url = single_route("/api/anpr/mmc/url", "anpr_mmc_url", mmc, "Detect plates + MMC from image URL.", {},
                                    url_answers, url_handler(ctx, {true, "ANPR+MMC URL error: "}));
  mmc_url.request_schema = url_request;
  routes.add(std::move(mmc_url));
  routes.add(web::Route{.method = "POST",
                        .path = "/api/anpr/mmc/batch",
                        .name = "anpr_mmc_batch",
                        .tags = {mmc},
                        .description = "Detect plates + MMC from multiple images.",
                        .params = batch_params(),
                        .other_answers = batch_answers,
                        .handler = batch_handler(ctx, {true, ""})});
}

}  // namespace zantrel::server
