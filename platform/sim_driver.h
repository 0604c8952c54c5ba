// The simulated video driver: answers the driver's requests at the records' byte offsets,
// holds the DSP partition with NV12 canvases 0 (1920 x 1080), 1 (640 x 360) and 2 (the
// 1280 x 960 thermal window), and an overlay partition whose shown image can be read back.
// Partitions live in a memory file, so the caller's mappings are real shared mappings with
// the protection it asked for. Tests steer it (state, failing requests, missing buffers);
// the screening process gets one configured from the environment (see README.md).
// Every operation is serialised on one mutex.
#ifndef PELLUCOR_PLATFORM_SIM_DRIVER_H_
#define PELLUCOR_PLATFORM_SIM_DRIVER_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <opencv2/core.hpp>

#include "camera_config.h"
#include "camera_geometry.h"
#include "device_calls.h"
#include "scene.h"

namespace platform {

class ScenePlayer;

class SimDriver : public DeviceCalls {
 public:
  // 16 colour tables and 5 data areas of 2 MiB, so that every stream's image (1920 x 1080 at
  // most) fits its area.
  static constexpr uint64_t kDefaultOverlayLength = 16384 + 5 * 2097152;

  struct Canvas {
    int width;
    int height;
    int pitch;
    uint64_t lumaOffset;  // from the start of the DSP partition
    uint64_t chromaOffset;
  };

  // What the driver shows for an overlay stream, as the last insert described it.
  struct ShownOverlay {
    bool enabled = false;
    int width = 0;
    int height = 0;
    int pitch = 0;
    uint64_t clutOffset = 0;
    uint64_t dataOffset = 0;
    cv::Mat indices;  // CV_8UC1, height x width
    cv::Mat clut;     // CV_8UC4, 1 x 256, entries V, U, Y, alpha
  };

  explicit SimDriver(CameraConfig camera = CameraConfig(), uint64_t overlayLength = kDefaultOverlayLength);
  ~SimDriver() override;
  SimDriver(const SimDriver&) = delete;
  SimDriver& operator=(const SimDriver&) = delete;

  // From PELLUCOR_SCRIPT_DIR's camera.conf, PELLUCOR_SIM_SCENE, PELLUCOR_SCENE_EPOCH,
  // PELLUCOR_SIM_SNAPSHOT_DIR and PELLUCOR_SIM_SNAPSHOT_INTERVAL. Throws std::runtime_error
  // when the scene cannot be loaded.
  static std::unique_ptr<SimDriver> fromEnvironment();

  // Device calls. The device path must be platform::videoDevice().
  int open(const char* path, int flags) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override;
  int munmap(void* addr, size_t length) override;
  int close(int fd) override;
  void sync() override;
  // Recorded and logged (standard error and logDir() "simulated_reboots.log"); never done.
  int reboot(int how) override;

  // Steering.
  void setState(uint32_t state);
  // Request `request` fails with `err` the next `times` times (-1: until cleared with err 0).
  void failRequest(unsigned long request, int err, int times = -1);
  void failOpen(int err);
  void failMmap(int err);
  // Canvas `canvas` reports a luma or chroma offset of 0 ("no buffer") when the flag is false.
  void setBufferPresent(int canvas, bool luma, bool chroma);
  // Canvas `canvas` describes itself as `width` x `height` (a camera set up with another
  // canvas size); its memory stays as it is. 0 x 0 goes back to its own size.
  void reportCanvasSize(int canvas, int width, int height);
  int requestCount(unsigned long request) const;
  int openDescriptors() const;
  int mappings() const;

  // Pictures. The view is what the camera sees upright (viewSize(corridor)); it reaches
  // canvas 0 turned counter-clockwise in corridor mode, canvas 1 is canvas 0 at one third,
  // canvas 2 the thermal window of canvas 0.
  void showView(const cv::Mat& bgr);
  // Plays `scene` on `clock`: the canvases follow it whenever the system asks for a canvas.
  void playScene(Scene scene, SceneClock clock);
  const CameraConfig& camera() const { return camera_; }
  Canvas canvas(int number) const;
  cv::Mat canvasPicture(int number) const;  // BGR, decoded from the NV12 buffer

  // Overlay read-back.
  bool shownOverlay(uint32_t stream, ShownOverlay* out) const;
  int insertCount() const;
  // The stream's canvas with the shown overlay blended in (BGR); empty for an unknown stream.
  cv::Mat snapshot(uint32_t stream) const;
  bool writeSnapshot(uint32_t stream, const std::string& path) const;
  // After an insert that shows a stream, writes "<dir>/overlay_stream<N>.png" at most every
  // `interval` seconds.
  void setSnapshotDirectory(const std::string& dir, double interval);

  int syncCount() const;
  int rebootCount() const;

 private:
  struct Failure {
    int err = 0;
    int times = 0;
  };

  bool consumeFailure(unsigned long request);
  int answerState(uint8_t* record);
  int answerMemblock(uint8_t* record);
  int answerDesc(uint8_t* record);
  int answerStreamSize(uint8_t* record);
  int answerOverlayInsert(const uint8_t* record);
  bool streamSize(uint32_t stream, int* width, int* height, int* canvas) const;
  void writeCanvases(const cv::Mat& canvas0);
  void writeView(const cv::Mat& view);
  void followScene();
  cv::Mat canvasPictureLocked(int number) const;
  bool shownOverlayLocked(uint32_t stream, ShownOverlay* out) const;
  cv::Mat snapshotLocked(uint32_t stream) const;
  void autoSnapshot(uint32_t stream);

  mutable std::mutex mutex_;
  CameraConfig camera_;
  int memfd_ = -1;
  uint8_t* memory_ = nullptr;  // the whole memory file, read-write
  uint64_t memorySize_ = 0;
  uint64_t dspOffset_ = 0;
  uint64_t dspLength_ = 0;
  uint64_t overlayOffset_ = 0;
  uint64_t overlayLength_ = 0;
  std::array<Canvas, kCanvasCount> canvases_{};
  std::array<std::array<bool, 2>, kCanvasCount> present_{};
  std::array<std::array<int, 2>, kCanvasCount> reportedSize_{};  // {0, 0}: the canvas's own
  uint32_t state_ = 1;
  uint32_t frameSequence_ = 0;
  std::map<unsigned long, Failure> failures_;
  std::map<unsigned long, int> counts_;
  int openError_ = 0;
  int mmapError_ = 0;
  std::set<int> descriptors_;
  std::map<void*, size_t> maps_;
  std::map<uint32_t, std::array<uint8_t, 32>> inserts_;  // the first area record per stream
  std::map<uint32_t, bool> enabled_;
  int insertCount_ = 0;
  std::unique_ptr<ScenePlayer> player_;
  SceneClock clock_;
  long shownKey_ = -1;
  std::string snapshotDir_;
  double snapshotInterval_ = 1.0;
  std::map<uint32_t, double> lastSnapshot_;
  int syncs_ = 0;
  int reboots_ = 0;
};

}  // namespace platform

#endif  // PELLUCOR_PLATFORM_SIM_DRIVER_H_
