// One screening-loop iteration's own work (everything but the blocking thermal read) at
// 640 x 360 with one face, on the simulated camera inside this process: grab and convert the
// frame, detect, vote, cut and encode the chip, map, measure, draw, build and send the packet.
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "in_process_camera.h"
#include "yvekController.h"

namespace {

// Exposes the iteration's stages, which the loop keeps to itself.
class MeasuredController : public YVEKController {
 public:
  using YVEKController::grabVisibleFrame;
  using YVEKController::readThermalFrame;
  using YVEKController::screenFrame;
  using YVEKController::YVEKController;
};

std::string personScene() {
  const std::string images = std::string(PELLUCOR_TESTDATA_DIR) + "/images/";
  nlohmann::json face = {{"box", {156.4, 129, 324, 327.4}},
                         {"landmarks5", {{209.3, 197.1}, {286.9, 197.3}}},
                         {"skin_temperature", 33.5},
                         {"eye_corner_temperature", 36.6}};
  nlohmann::json item = {{"image", images + "cc0face_001.jpg"},
                         {"duration", 100000},
                         {"placement", {{"x", 540}, {"y", 120}, {"width", 900}, {"height", 900}}},
                         {"faces", {face}}};
  return nlohmann::json({{"items", {item}}}).dump();
}

void BM_ScreeningIterationOwnWork(benchmark::State& state) {
  InProcessCamera camera(personScene(), {{"temperature_unit", "C"}}, 30);
  std::atomic<bool> run(true);
  MeasuredController controller(run);
  controller.readThermalFrame();
  for (auto _ : state) {
    if (!controller.grabVisibleFrame()) state.SkipWithError("grab failed");
    controller.screenFrame();
  }
}
BENCHMARK(BM_ScreeningIterationOwnWork)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // The measurement is made at 4 worker threads; the setting must precede the first
  // parallel region of the process.
  ::setenv("OMP_NUM_THREADS", "4", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
