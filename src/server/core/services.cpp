/*
 * Builds, from a shared Services object, the read-only status view and the health monitor. The
 * monitor's checks read a status view copied once into its check function, and its recovery step
 * reloads models through the administration.
 */
#include "server/core/services.h"

namespace zantrel::server {

ServerStatus Services::status() const {
  return ServerStatus(config, models, mmc, counters, records, admin.environment(), monitor_);
}

std::shared_ptr<HealthMonitor> Services::make_health_monitor(const std::shared_ptr<Services>& services,
                                                             double interval, double max_failures) {
  // Each function holds the services, so a reload that outlasts the
  // monitor's stop() still finds them.
  return std::make_shared<HealthMonitor>([services, status = services->status()] { return status.health_reading(); },
                                         [services] { return services->admin.reload_models(); }, services->log,
                                         interval, max_failures);
}

std::shared_ptr<HealthMonitor> Services::start_health_monitor(const std::shared_ptr<Services>& services,
                                                              double interval, double max_failures) {
  auto monitor = make_health_monitor(services, interval, max_failures);
  // Registered before start(), so the status view's health_check can report the monitor as soon as
  // it runs. The status view reaches it only through lock(), so the caller's pointer is what keeps
  // it alive.
  services->monitor_.set(monitor);
  monitor->start();
  return monitor;
}

}  // namespace zantrel::server
