// What a service (or the store) given as const lets its holder do: read,
// never change.
// Each door below is one change a caller could try (switching the shared
// recogniser's region past the region lock, deleting through the store,
// stopping the health monitor, ...), written once as an expression on a
// service of type S. It must compile with the service itself (so the probe
// is a real call, not one that fails for a misspelt name) and must not
// compile with the const service. Each probe is a concept, decided by the
// compiler when this test is built (an ill-formed call makes it false, as
// a compile-fail check would), and the test reports the doors one by one.
//
// The second table holds what the const functions hand out by pointer or
// reference: each refers to a const object.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "server/core/administration.h"
#include "server/core/health_monitor.h"
#include "server/core/model_slots.h"
#include "server/core/recognition_service.h"
#include "server/core/records.h"
#include "server/core/server_log.h"
#include "server/core/server_status.h"
#include "server/core/services.h"
#include "server/core/vehicle_attributes.h"
#include "server/store/anpr_database.h"
#include "settings/live_settings.h"

using namespace zantrel;
using namespace zantrel::server;

namespace {

// ------------------------------------------------------------------ models

template <class S>
concept SetsTheRecognisersRegion = requires(S& s) { s.recogniser()->set_region(std::string("kr")); };
template <class S>
concept PinsTheRecogniserToARegion = requires(S& s) { s.recogniser()->set_region_pinned(std::string("kr")); };
template <class S>
concept RunsTheDetector = requires(S& s, const cv::Mat& picture) { s.detector()->detector(picture); };
template <class S>
concept TakesWritableModels = requires(S& s) { s.take().ocr->set_region(std::string("kr")); };
template <class S>
concept SwitchesTheRegion = requires(S& s) { s.switch_region(std::string_view("kr")); };
template <class S>
concept SwitchesTheRegionForARead = requires(S& s) { s.reader_for(std::optional<std::string>("kr")); };
template <class S>
concept InstallsModels = requires(S& s) { s.install(LoadedModels{}, std::string("univ")); };

// ----------------------------------------------------------------- records

// (No records hand out their store: these have no door at all.)
template <class S>
concept ReachesTheStore = requires(S& s) { s.store(); };
template <class S>
concept DeletesThroughTheStore = requires(S& s) { s.store()->delete_detection(1); };
// (Nor does a recognised picture carry one.)
template <class P>
concept CarriesTheStore = requires(P& p) { p.db; };
template <class P>
concept DeletesThroughItsStore = requires(P& p) { p.db->delete_detection(1); };
template <class S>
concept DeletesADetection = requires(S& s) { s.delete_detection(1); };
template <class S>
concept DeletesDetections = requires(S& s) { s.delete_detections(std::vector<int64_t>{1}); };
template <class S>
concept AddsToTheWatchlist = requires(S& s) { s.add_to_watchlist(std::string("AB1"), std::string()); };
template <class S>
concept RemovesFromTheWatchlist = requires(S& s) { s.remove_from_watchlist(1); };
template <class S>
concept MarksAlertsRead = requires(S& s) { s.mark_alerts_read(); };
template <class S>
concept OpensAStore = requires(S& s) { s.open_store(std::filesystem::path("x.db")); };
template <class S>
concept RecordsItsFolders = requires(S& s) { s.choose_results_folders(std::filesystem::path("x.db")); };
template <class S>
concept SetsTheFolders = requires(S& s) { s.set_results(ResultsFolders{}); };
template <class S>
concept StoresAPicture = requires(S& s, DetectionImageFiles& files) { s.store_picture(RecognisedPicture{}, files); };
template <class S>
concept StartsThreads = requires(S& s) { s.start_export_readers(std::chrono::milliseconds(1)); };
template <class S>
concept ChecksTheFloorAndLogs = requires(S& s) { s.room_for_pictures(); };

// ------------------------------------------------------------------ store

template <class S>
concept StoresADetection = requires(S& s) { s.store_detection(store::NewDetection{}); };
template <class S>
concept AddsADetectionRow = requires(S& s) { s.add_detection(store::NewDetection{}); };
template <class S>
concept UpdatesImagePaths = requires(S& s) { s.update_image_paths(1, std::string(), std::string()); };
template <class S>
concept UpdatesVehicleData = requires(S& s) { s.update_mmc_data(1, Json::object()); };
template <class S>
concept CleansUpOldRows = requires(S& s) { s.cleanup_old(10); };
template <class S>
concept AddsAWatchlistEntry = requires(S& s) { s.add_watchlist(std::string("AB1")); };
template <class S>
concept RemovesAWatchlistEntry = requires(S& s) { s.remove_watchlist(1); };
template <class S>
concept AddsAnAlert = requires(S& s) { s.add_alert(std::string("AB1"), std::string(), 1, 0.5); };
template <class S>
concept SetsStoreSettings = requires(S& s) { s.set_store_settings({{std::string("k"), std::string("v")}}); };
// (A copy of the store would share its connections: a copy of a const
// store could write. The store is not copied at all.)
template <class S>
concept CopiesTheStore = requires(const S& s) { S(s); };
template <class S>
concept AssignsACopyOfTheStore = requires(S& s, const S& other) { s = other; };

// ---------------------------------------------------------- administration

// (Neither the status view nor the services hand out the monitor they
// report: the probe's call is checked on the monitor itself.)
template <class S>
concept StopsTheHealthMonitor = requires(S& s) { s.health_monitor()->stop(); };
template <class M>
concept StopsAMonitor = requires(M& m) { m.stop(); };
template <class S>
concept StartsAHealthMonitor = requires(const std::shared_ptr<S>& s) { Services::start_health_monitor(s, 30, 3); };
template <class S>
concept LoadsModels = requires(S& s) { s.load_models(); };
template <class S>
concept ReloadsModels = requires(S& s) { s.reload_models(); };

// ----------------------------------------------- the other services

template <class S>
concept ClosesTheVehicleClient = requires(S& s) { s.client()->close(); };
template <class S>
concept MarksTheQuotaExhausted = requires(S& s) { s.mark_quota_exhausted(); };
template <class S>
concept ResizesTheWorkers = requires(S& s) { s.resize_workers(4); };
template <class S>
concept SetsTheQueueBounds = requires(S& s) { s.set_limits(AdmissionLimits{}); };
template <class S>
concept ReplacesTheSettings = requires(S& s) { s.replace(settings::ServerConfig{}); };
template <class S>
concept AddsALogLine = requires(S& s) { add_log(s, std::string("x"), std::string("info")); };
template <class S>
concept CountsARecognition = requires(S& s) { s.count_recognised(); };

// A door: whether its change compiles through the service and through the
// const service.
struct Door {
  const char* name;  // "Service: Change"
  bool writable;
  bool through_const;
};

// The door of `Change` on `Service`; the name says both.
#define DOOR(Change, Service) \
  Door { #Service ": " #Change, Change<Service>, Change<const Service> }

constexpr Door kDoors[] = {
    DOOR(SetsTheRecognisersRegion, ModelSlots),
    DOOR(PinsTheRecogniserToARegion, ModelSlots),
    DOOR(RunsTheDetector, ModelSlots),
    DOOR(TakesWritableModels, ModelSlots),
    DOOR(SwitchesTheRegion, ModelSlots),
    DOOR(SwitchesTheRegionForARead, ModelSlots),
    DOOR(InstallsModels, ModelSlots),
    DOOR(DeletesADetection, Records),
    DOOR(DeletesDetections, Records),
    DOOR(AddsToTheWatchlist, Records),
    DOOR(RemovesFromTheWatchlist, Records),
    DOOR(MarksAlertsRead, Records),
    DOOR(OpensAStore, Records),
    DOOR(RecordsItsFolders, Records),
    DOOR(SetsTheFolders, Records),
    DOOR(StoresAPicture, Records),
    DOOR(StartsThreads, Records),
    DOOR(ChecksTheFloorAndLogs, Records),
    DOOR(StoresADetection, store::ANPRDatabase),
    DOOR(AddsADetectionRow, store::ANPRDatabase),
    DOOR(UpdatesImagePaths, store::ANPRDatabase),
    DOOR(UpdatesVehicleData, store::ANPRDatabase),
    DOOR(DeletesADetection, store::ANPRDatabase),
    DOOR(DeletesDetections, store::ANPRDatabase),
    DOOR(CleansUpOldRows, store::ANPRDatabase),
    DOOR(AddsAWatchlistEntry, store::ANPRDatabase),
    DOOR(RemovesAWatchlistEntry, store::ANPRDatabase),
    DOOR(AddsAnAlert, store::ANPRDatabase),
    DOOR(MarksAlertsRead, store::ANPRDatabase),
    DOOR(SetsStoreSettings, store::ANPRDatabase),
    Door{"ServerStatus: StopsTheHealthMonitor", StopsAMonitor<HealthMonitor>,
         StopsTheHealthMonitor<const ServerStatus> || StopsTheHealthMonitor<ServerStatus> ||
             StopsTheHealthMonitor<const Services> || StopsTheHealthMonitor<Services>},
    DOOR(StartsAHealthMonitor, Services),
    DOOR(LoadsModels, Administration),
    DOOR(ReloadsModels, Administration),
    DOOR(ClosesTheVehicleClient, VehicleAttributes),
    DOOR(MarksTheQuotaExhausted, VehicleAttributes),
    DOOR(ResizesTheWorkers, Recognition),
    DOOR(SetsTheQueueBounds, Recognition),
    DOOR(ReplacesTheSettings, settings::LiveSettings),
    DOOR(AddsALogLine, ServerLog),
    DOOR(CountsARecognition, RequestCounters),
};

// The region lock has no door at all, writable or not (tests hold it as a
// slow region switch would).
template <class S>
concept HoldsTheRegionLock = requires(S& s) { s.hold_region_lock_for_test(); };

// ---------------------------------------------- what const functions give

template <class P>
constexpr bool points_to_const = std::is_const_v<typename P::element_type>;
template <class R>
constexpr bool refers_to_const = std::is_const_v<std::remove_reference_t<R>>;

// A const function's pointer or reference: whether its object is const.
struct Given {
  const char* name;
  bool read_only;
};

#define GIVEN(Service, call, check) \
  Given { #Service "::" #call, check<decltype(std::declval<const Service&>().call)> }

constexpr Given kGiven[] = {
    GIVEN(ModelSlots, detector(), points_to_const),
    GIVEN(ModelSlots, recogniser(), points_to_const),
    GIVEN(VehicleAttributes, client(), points_to_const),
    GIVEN(Administration, environment(), refers_to_const),
    GIVEN(settings::LiveSettings, settings(), points_to_const),
    GIVEN(ServerStatus, settings(), points_to_const),
    GIVEN(ServerStatus, environment(), refers_to_const),
    GIVEN(Recognition, queues(), refers_to_const),
};

}  // namespace

TEST(ConstDoors, EveryChangeTakesTheWritableService) {
  for (const Door& d : kDoors) {
    SCOPED_TRACE(d.name);
    EXPECT_TRUE(d.writable) << "the probe does not compile even through the writable service";
    EXPECT_FALSE(d.through_const) << "the change compiles through the const service";
  }
  // The region lock has no door at all (tests hold it through a slow
  // region switch of their own recogniser).
  EXPECT_FALSE(HoldsTheRegionLock<ModelSlots>);
  // Nor has the store: no records hand it out, writable or not, and no
  // picture the recognition service hands over carries it.
  // (The probes are real: on types that do hand out a store, they hold.)
  struct HandsOutItsStore {
    std::shared_ptr<store::ANPRDatabase> store();
    std::shared_ptr<store::ANPRDatabase> db;
  };
  EXPECT_TRUE(DeletesThroughTheStore<HandsOutItsStore>);
  EXPECT_TRUE(DeletesThroughItsStore<HandsOutItsStore>);
  EXPECT_FALSE(ReachesTheStore<Records>);
  EXPECT_FALSE(DeletesThroughTheStore<Records>);
  EXPECT_FALSE(CarriesTheStore<PictureRecognised>);
  EXPECT_FALSE(DeletesThroughItsStore<PictureRecognised>);
  // Nor is the store copied (the probes hold on a type that copies).
  struct Copies {
    int connections = 0;
  };
  EXPECT_TRUE(CopiesTheStore<Copies>);
  EXPECT_TRUE(AssignsACopyOfTheStore<Copies>);
  EXPECT_FALSE(CopiesTheStore<store::ANPRDatabase>);
  EXPECT_FALSE(AssignsACopyOfTheStore<store::ANPRDatabase>);
}

TEST(ConstDoors, WhatConstFunctionsHandOutIsConst) {
  for (const Given& g : kGiven) {
    SCOPED_TRACE(g.name);
    EXPECT_TRUE(g.read_only);
  }
}
