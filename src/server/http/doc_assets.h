#pragma once
// Internal to the route layer: the documentation pages' scripts and styles,
// embedded from the npm packages swagger-ui-dist and redoc when the library
// is built.
#include <string_view>

namespace zantrel::web::assets {

std::string_view swagger_ui_bundle_js();
std::string_view swagger_ui_css();
std::string_view favicon_png();
std::string_view redoc_standalone_js();

}  // namespace zantrel::web::assets
