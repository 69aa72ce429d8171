// The endpoint harness itself: routes reach a real server and the state is
// set up the way the application's start-up leaves it.
#include <gtest/gtest.h>

#include "endpoint_app.h"

namespace zantrel::server::test {
namespace {

TEST(EndpointApp, ServesItsRoutesWithTheStateSetUp) {
  EndpointApp app([](web::RouteTable& routes, Services& services) {
    routes.add({.method = "GET", .path = "/probe", .handler = [&services](const web::Request&) {
                  return web::Response::json(Json{{"store", services.records.store_open()},
                                                  {"pool", services.recognition.workers() > 0}});
                }});
  });
  const http::Response answer = app.get("/probe?pretty=false");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(parse_json(answer.body), (Json{{"store", true}, {"pool", true}}));
  EXPECT_EQ(app.get("/nothing").status, 404);
}

}  // namespace
}  // namespace zantrel::server::test
