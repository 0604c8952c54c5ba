/*
 * Imitates the camera video driver in process memory: the constructor lays three canvases out as
 * NV12 planes in a DSP partition of a memory file, followed by an overlay partition, and open,
 * ioctl, mmap, munmap and close act on that file in the video device's place. Each ioctl checks
 * its record byte by byte against the header's layout and answers in it, refreshing the canvases
 * from a playing scene just before describing one. Test hooks inject failures, change state or
 * reported sizes and count calls; snapshot reads a canvas back and blends the inserted overlay
 * over it. One mutex guards everything; the Locked variants expect it held.
 */
#include "sim_driver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "device_paths.h"
#include "iav_driver.h"
#include "scene_player.h"

namespace platform {
namespace {

constexpr uint64_t kPage = 4096;
// The partitions sit away from offset 0 so that a mapping that ignores the queried offset fails.
constexpr uint64_t kDspPartitionOffset = 0x100000;
// Record sizes match the header's static_asserts; answers read and write bytes at fixed offsets
// rather than through the structs.
constexpr size_t kMemblockBytes = 592;
constexpr size_t kDescBytes = 688;
constexpr size_t kStreamSizeBytes = 64;
constexpr size_t kInsertBytes = 328;
constexpr size_t kAreaBytes = 32;

// 5000 rounds up to 8192; 4096 stays.
uint64_t pageAlign(uint64_t n) { return (n + kPage - 1) / kPage * kPage; }

// Little-endian, as the driver's records are.
uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t getU64(const uint8_t* p) {
  return static_cast<uint64_t>(getU32(p)) | (static_cast<uint64_t>(getU32(p + 4)) << 32);
}
void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// True when every byte of record[from, to) is zero.
bool zeroBytes(const uint8_t* record, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (record[i] != 0) return false;
  return true;
}

// Prints why, so a test run shows which check a caller failed.
int refuse(const char* request, const char* why) {
  std::fprintf(stderr, "simulated driver: %s refused: %s\n", request, why);
  errno = EINVAL;
  return -1;
}

// Writes `bgr` (the canvas's size) as NV12 at the canvas's offsets.
void writeNv12(uint8_t* dsp, const SimDriver::Canvas& canvas, const cv::Mat& bgr) {
  // OpenCV's I420 holds Y, then all of U, then all of V; NV12 interleaves U and V within each
  // chroma row, so chroma is rewoven pair by pair while rows step by the canvas pitch.
  cv::Mat i420;
  cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
  const int w = canvas.width;
  const int h = canvas.height;
  const uint8_t* y = i420.data;
  const uint8_t* u = y + static_cast<size_t>(w) * h;
  // For 1920 x 1080, U begins 2073600 bytes in and V 518400 bytes after that.
  const uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
  for (int r = 0; r < h; ++r)
    std::memcpy(dsp + canvas.lumaOffset + static_cast<size_t>(r) * canvas.pitch,
                y + static_cast<size_t>(r) * w, static_cast<size_t>(w));
  for (int r = 0; r < h / 2; ++r) {
    uint8_t* row = dsp + canvas.chromaOffset + static_cast<size_t>(r) * canvas.pitch;
    for (int x = 0; x < w / 2; ++x) {
      row[2 * x] = u[r * (w / 2) + x];
      row[2 * x + 1] = v[r * (w / 2) + x];
    }
  }
}

double envDouble(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // The whole text must parse: "1.5s" gives the fallback.
  return (end != text && *end == '\0') ? value : fallback;
}

}  // namespace

SimDriver::SimDriver(CameraConfig camera, uint64_t overlayLength) : camera_(camera) {
  uint64_t offset = kPage;  // offset 0 stands for "no buffer"
  for (int c = 0; c < kCanvasCount; ++c) {
    Canvas& canvas = canvases_[static_cast<size_t>(c)];
    canvas.width = kCanvasSizes[c].width;
    canvas.height = kCanvasSizes[c].height;
    // A 1920-wide canvas gets pitch 1984, so 1984 x 1080 = 2142720 luma bytes, page-aligned to
    // 2146304.
    canvas.pitch = canvas.width + 64;
    canvas.lumaOffset = offset;
    offset += pageAlign(static_cast<uint64_t>(canvas.pitch) * canvas.height);
    canvas.chromaOffset = offset;
    offset += pageAlign(static_cast<uint64_t>(canvas.pitch) * (canvas.height / 2));
    // All buffers start present; setBufferPresent can drop them.
    present_[static_cast<size_t>(c)] = {true, true};
  }
  dspOffset_ = kDspPartitionOffset;
  dspLength_ = pageAlign(offset);
  // The overlay partition follows the DSP one directly.
  overlayOffset_ = dspOffset_ + dspLength_;
  overlayLength_ = overlayLength;
  // The file begins at offset 0, so partition offsets reported to callers double as file offsets
  // for mmap.
  memorySize_ = overlayOffset_ + pageAlign(overlayLength_);

  memfd_ = static_cast<int>(::memfd_create("pellucor-simulated-iav", MFD_CLOEXEC));
  if (memfd_ < 0 || ::ftruncate(memfd_, static_cast<off_t>(memorySize_)) != 0)
    throw std::runtime_error(std::string("simulated driver: memory file: ") + std::strerror(errno));
  void* memory = ::mmap(nullptr, memorySize_, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
  if (memory == MAP_FAILED)
    throw std::runtime_error(std::string("simulated driver: mapping: ") + std::strerror(errno));
  memory_ = static_cast<uint8_t*>(memory);
  // Canvases hold a grey picture until a scene or showView replaces it.
  showView(cv::Mat(viewSize(camera_.corridor), CV_8UC3, cv::Scalar(48, 48, 48)));
}

SimDriver::~SimDriver() {
  // Mappings the system made stay valid: they hold the memory file themselves.
  ::munmap(memory_, memorySize_);
  // Descriptors still open from open() are closed with the driver.
  for (int fd : descriptors_) ::close(fd);
  ::close(memfd_);
}

std::unique_ptr<SimDriver> SimDriver::fromEnvironment() {
  auto driver = std::make_unique<SimDriver>(readCameraConfig(scriptDir()));
  const char* scene = std::getenv("PELLUCOR_SIM_SCENE");
  // Scene playback and automatic snapshots start only when their variables are set.
  if (scene != nullptr && *scene != '\0')
    driver->playScene(Scene::load(scene), SceneClock::fromEnvironment());
  const char* snapshots = std::getenv("PELLUCOR_SIM_SNAPSHOT_DIR");
  if (snapshots != nullptr && *snapshots != '\0')
    driver->setSnapshotDirectory(snapshots, envDouble("PELLUCOR_SIM_SNAPSHOT_INTERVAL", 1.0));
  return driver;
}

int SimDriver::open(const char* path, int flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An error set by failOpen fails every open until cleared.
  if (openError_ != 0) {
    errno = openError_;
    return -1;
  }
  // Only the configured video device path opens; any other gives ENOENT.
  if (path == nullptr || videoDevice() != path) {
    errno = ENOENT;
    return -1;
  }
  // Each open returns a real descriptor on /dev/null, so callers get a distinct closable number
  // whose access mode mmap later reads through fcntl.
  const int fd = ::open("/dev/null", (flags & O_ACCMODE) | O_CLOEXEC);
  if (fd >= 0) descriptors_.insert(fd);
  return fd;
}

bool SimDriver::consumeFailure(unsigned long request) {
  auto it = failures_.find(request);
  // A negative count fails every call, a positive one that many calls; a zero count or zero error
  // never fails.
  if (it == failures_.end() || it->second.err == 0 || it->second.times == 0) return false;
  errno = it->second.err;
  if (it->second.times > 0) --it->second.times;
  return true;
}

int SimDriver::ioctl(int fd, unsigned long request, void* arg) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (descriptors_.count(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  // Counted before any check, so failed and injected-failure calls count too.
  ++counts_[request];
  if (consumeFailure(request)) return -1;
  // A null record is checked only after injected failures, so those fire regardless.
  if (arg == nullptr) {
    errno = EFAULT;
    return -1;
  }
  uint8_t* record = static_cast<uint8_t*>(arg);
  switch (request) {
    case IAV_IOC_GET_IAV_STATE:
      return answerState(record);
    case IAV_IOC_QUERY_MEMBLOCK:
      return answerMemblock(record);
    case IAV_IOC_QUERY_DESC:
      return answerDesc(record);
    case IAV_IOC_GET_STREAM_SIZE:
      return answerStreamSize(record);
    case IAV_IOC_SET_OVERLAY_INSERT:
      return answerOverlayInsert(record);
    default:
      errno = ENOTTY;
      return -1;
  }
}

int SimDriver::answerState(uint8_t* record) {
  putU32(record, state_);
  return 0;
}

int SimDriver::answerMemblock(uint8_t* record) {
  // Only the partition id, bytes 8 to 12, may be set.
  if (!zeroBytes(record, 0, 8) || !zeroBytes(record, 12, kMemblockBytes))
    return refuse("IAV_IOC_QUERY_MEMBLOCK", "record not cleared");
  const uint32_t partition = getU32(record + 8);
  if (partition == IAV_PART_DSP) {
    putU64(record + 16, dspOffset_);
    putU64(record + 24, dspLength_);
  } else if (partition == IAV_PART_OVERLAY) {
    // Offset 0 means no buffer, so an absent overlay partition reports 0.
    putU64(record + 16, overlayLength_ == 0 ? 0 : overlayOffset_);
    putU64(record + 24, overlayLength_);
  } else {
    return refuse("IAV_IOC_QUERY_MEMBLOCK", "no such partition");
  }
  return 0;
}

int SimDriver::answerDesc(uint8_t* record) {
  if (getU32(record) != IAV_DESC_CANVAS) return refuse("IAV_IOC_QUERY_DESC", "not a canvas query");
  // Only the query kind and canvas field may be set.
  if (!zeroBytes(record, 4, 8) || !zeroBytes(record, 10, kDescBytes))
    return refuse("IAV_IOC_QUERY_DESC", "record not cleared");
  const uint16_t field = getU16(record + 8);
  // The field holds the canvas number doubled: 4 is canvas 2, while odd values and 6 upward are
  // refused.
  if ((field & 1) != 0 || (field >> 1) > 2) return refuse("IAV_IOC_QUERY_DESC", "no such canvas");
  const size_t c = field >> 1;
  // The canvases are refreshed first, so the described buffers hold the scene's current picture.
  followScene();
  const Canvas& canvas = canvases_[c];
  // A size from reportCanvasSize, when set, replaces the true one in the answer; pitch and buffers
  // stay true.
  const bool ownSize = reportedSize_[c][0] == 0 && reportedSize_[c][1] == 0;
  putU32(record + 16, static_cast<uint32_t>(ownSize ? canvas.width : reportedSize_[c][0]));
  putU32(record + 20, static_cast<uint32_t>(ownSize ? canvas.height : reportedSize_[c][1]));
  putU32(record + 24, static_cast<uint32_t>(canvas.pitch));
  // The rest of the description block: frame sequence, a time stamp and the format (NV12).
  putU32(record + 28, ++frameSequence_);
  putU64(record + 32, static_cast<uint64_t>(unixNow() * 1e6));
  putU32(record + 40, 1);
  putU32(record + 44, static_cast<uint32_t>(c));
  // A buffer made absent reports offset 0.
  putU64(record + 48, present_[c][0] ? canvas.lumaOffset : 0);
  putU64(record + 56, present_[c][1] ? canvas.chromaOffset : 0);
  return 0;
}

bool SimDriver::streamSize(uint32_t stream, int* width, int* height, int* canvas) const {
  int c = 0;
  while (c < kCanvasCount && overlayStreamForCanvas(static_cast<unsigned int>(c)) != stream) ++c;
  if (c == kCanvasCount) return false;
  *width = canvases_[static_cast<size_t>(c)].width;
  *height = canvases_[static_cast<size_t>(c)].height;
  if (canvas != nullptr) *canvas = c;
  return true;
}

int SimDriver::answerStreamSize(uint8_t* record) {
  // Only the stream id may be set.
  if (!zeroBytes(record, 4, kStreamSizeBytes)) return refuse("IAV_IOC_GET_STREAM_SIZE", "record not cleared");
  int width = 0;
  int height = 0;
  if (!streamSize(getU32(record), &width, &height, nullptr)) {
    errno = EINVAL;
    return -1;
  }
  putU32(record + 20, static_cast<uint32_t>(width));
  putU32(record + 24, static_cast<uint32_t>(height));
  return 0;
}

int SimDriver::answerOverlayInsert(const uint8_t* record) {
  const char* name = "IAV_IOC_SET_OVERLAY_INSERT";
  const uint32_t stream = getU32(record);
  const uint8_t enable = record[4];
  // Bytes 5 to 8 and every area after the first must be zero.
  if (!zeroBytes(record, 5, 8) || !zeroBytes(record, 8 + kAreaBytes, kInsertBytes))
    return refuse(name, "only the first area may be filled");
  int width = 0;
  int height = 0;
  if (!streamSize(stream, &width, &height, nullptr)) return refuse(name, "no such stream");
  if (enable == 0) {
    // Disabling keeps the stored area, so shownOverlay still reports it with enabled false.
    enabled_[stream] = false;
    ++insertCount_;
    return 0;
  }
  if (enable != 3) return refuse(name, "enable must be 3 or 0");
  const uint8_t* area = record + 8;
  const uint16_t areaEnable = getU16(area);
  const uint16_t w = getU16(area + 6);
  const uint16_t pitch = getU16(area + 8);
  const uint16_t h = getU16(area + 10);
  const uint32_t total = getU32(area + 12);
  const uint64_t clut = getU64(area + 16);
  const uint64_t data = getU64(area + 24);
  if (areaEnable != 1 || getU16(area + 2) != 0 || getU16(area + 4) != 0)
    return refuse(name, "area record malformed");
  // Width 300 with pitch 400 and height 100 needs total 40000.
  if (w == 0 || h == 0 || pitch < w || total != static_cast<uint32_t>(pitch) * h)
    return refuse(name, "area size inconsistent");
  // The colour table is 256 four-byte entries, 1024 bytes; both offsets count from the partition's
  // start.
  if (overlayLength_ == 0 || clut + 1024 > overlayLength_ || data + total > overlayLength_)
    return refuse(name, "area outside the overlay partition");
  // Only the 32-byte area record is kept; its pixels are read from the partition when a snapshot
  // is made, so later writes there show up.
  std::array<uint8_t, 32> kept{};
  std::memcpy(kept.data(), area, kAreaBytes);
  inserts_[stream] = kept;
  enabled_[stream] = true;
  ++insertCount_;
  // Runs under the lock held by ioctl, hence the Locked readers inside.
  autoSnapshot(stream);
  return 0;
}

void* SimDriver::mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (mmapError_ != 0) {
    errno = mmapError_;
    return MAP_FAILED;
  }
  if (descriptors_.count(fd) == 0) {
    errno = EBADF;
    return MAP_FAILED;
  }
  const uint64_t start = static_cast<uint64_t>(offset);
  // A mapping must start exactly at a partition's offset and fit within it.
  const bool dsp = start == dspOffset_ && length > 0 && length <= dspLength_;
  const bool overlay =
      overlayLength_ > 0 && start == overlayOffset_ && length > 0 && length <= overlayLength_;
  if (!dsp && !overlay) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  const int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
  // A writable mapping needs a descriptor not opened read-only, as the device's would.
  if ((prot & PROT_WRITE) != 0 && mode == O_RDONLY) {
    errno = EACCES;
    return MAP_FAILED;
  }
  // Mapping the memory file at the caller's offset shows the bytes the driver writes.
  void* address = ::mmap(addr, length, prot, flags, memfd_, offset);
  // Recorded so mappings() can report how many are outstanding.
  if (address != MAP_FAILED) maps_[address] = length;
  return address;
}

int SimDriver::munmap(void* addr, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int result = ::munmap(addr, length);
  // Only an unmap at a recorded start address clears the record.
  if (result == 0) maps_.erase(addr);
  return result;
}

int SimDriver::close(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unknown descriptor is refused without closing anything.
  if (descriptors_.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  return ::close(fd);
}

void SimDriver::sync() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted under the lock, while ::sync runs after it so a slow flush does not hold it.
    ++syncs_;
  }
  ::sync();
}

int SimDriver::reboot(int how) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++reboots_;
  std::fprintf(stderr, "simulated camera: reboot(0x%x) requested; not performed\n",
               static_cast<unsigned>(how));
  // Each request is appended to a log with its Unix time.
  std::ofstream log(logDir() + "simulated_reboots.log", std::ios::app);
  if (log) log << static_cast<long long>(unixNow()) << " reboot requested, how=0x" << std::hex << how << "\n";
  // A real reboot does not return; a refused one does, and that is what the system sees here.
  errno = EPERM;
  return -1;
}

void SimDriver::setState(uint32_t state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
}

void SimDriver::failRequest(unsigned long request, int err, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An error of 0 clears the failure for that request.
  failures_[request] = Failure{err, err == 0 ? 0 : times};
}

void SimDriver::failOpen(int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  openError_ = err;
}

void SimDriver::failMmap(int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  mmapError_ = err;
}

void SimDriver::setBufferPresent(int canvas, bool luma, bool chroma) {
  std::lock_guard<std::mutex> lock(mutex_);
  present_.at(static_cast<size_t>(canvas)) = {luma, chroma};
}

void SimDriver::reportCanvasSize(int canvas, int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  reportedSize_.at(static_cast<size_t>(canvas)) = {width, height};
}

int SimDriver::requestCount(unsigned long request) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(request);
  return it == counts_.end() ? 0 : it->second;
}

int SimDriver::openDescriptors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(descriptors_.size());
}

int SimDriver::mappings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(maps_.size());
}

void SimDriver::writeCanvases(const cv::Mat& canvas0) {
  uint8_t* dsp = memory_ + dspOffset_;
  writeNv12(dsp, canvases_[0], canvas0);
  cv::Mat small;
  // Canvas 1 is all of canvas 0 scaled down.
  cv::resize(canvas0, small, cv::Size(canvases_[1].width, canvases_[1].height), 0, 0, cv::INTER_AREA);
  writeNv12(dsp, canvases_[1], small);
  cv::Mat window(canvases_[2].height, canvases_[2].width, CV_8UC3, cv::Scalar(0, 0, 0));
  // Canvas 2 is a window of canvas 0 at the camera's offsets, black wherever it extends past
  // canvas 0.
  const cv::Rect wanted(camera_.xoff, camera_.yoff, canvases_[2].width, canvases_[2].height);
  const cv::Rect inside = wanted & cv::Rect(0, 0, canvas0.cols, canvas0.rows);
  if (!inside.empty()) canvas0(inside).copyTo(window(inside - wanted.tl()));
  writeNv12(dsp, canvases_[2], window);
}

// Caller holds mutex_. The view is upright; corridor mode turns it onto canvas 0.
void SimDriver::writeView(const cv::Mat& view) {
  cv::Mat canvas0;
  if (camera_.corridor) {
    // Counter-clockwise turns view column u into canvas-0 row (height - 1 - u), matching
    // viewToCanvas0's mapping.
    cv::rotate(view, canvas0, cv::ROTATE_90_COUNTERCLOCKWISE);
  } else {
    canvas0 = view;
  }
  writeCanvases(canvas0);
}

void SimDriver::showView(const cv::Mat& bgr) {
  std::lock_guard<std::mutex> lock(mutex_);
  cv::Mat view = bgr;
  const cv::Size expected = viewSize(camera_.corridor);
  // A view of any other size is scaled to fit.
  if (view.size() != expected) cv::resize(bgr, view, expected, 0, 0, cv::INTER_AREA);
  writeView(view);
}

void SimDriver::playScene(Scene scene, SceneClock clock) {
  // The player decodes images while being built, so it is made before taking the lock.
  auto player = std::make_unique<ScenePlayer>(std::move(scene));
  std::lock_guard<std::mutex> lock(mutex_);
  player_ = std::move(player);
  clock_ = clock;
  // -1 matches no key, so the next description redraws.
  shownKey_ = -1;
}

void SimDriver::followScene() {
  // Called under the lock from answerDesc; does nothing without a scene.
  if (!player_) return;
  const double t = clock_.now();
  int item = 0;
  long key = 0;
  // Redraws only when the picture changes, not on every description.
  if (!player_->frameAt(t, &item, &key) || key == shownKey_) return;
  shownKey_ = key;
  cv::Mat view = player_->renderView(t, camera_.corridor);
  writeView(view);
}

SimDriver::Canvas SimDriver::canvas(int number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return canvases_.at(static_cast<size_t>(number));
}

cv::Mat SimDriver::canvasPicture(int number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return canvasPictureLocked(number);
}

cv::Mat SimDriver::canvasPictureLocked(int number) const {
  const Canvas& canvas = canvases_.at(static_cast<size_t>(number));
  // Y rows then interleaved UV rows, packed without pitch padding, form the contiguous NV12 layout
  // cvtColor reads.
  cv::Mat packed(canvas.height * 3 / 2, canvas.width, CV_8UC1);
  const uint8_t* dsp = memory_ + dspOffset_;
  for (int r = 0; r < canvas.height; ++r)
    std::memcpy(packed.ptr(r), dsp + canvas.lumaOffset + static_cast<size_t>(r) * canvas.pitch,
                static_cast<size_t>(canvas.width));
  for (int r = 0; r < canvas.height / 2; ++r)
    std::memcpy(packed.ptr(canvas.height + r),
                dsp + canvas.chromaOffset + static_cast<size_t>(r) * canvas.pitch,
                static_cast<size_t>(canvas.width));
  cv::Mat bgr;
  cv::cvtColor(packed, bgr, cv::COLOR_YUV2BGR_NV12);
  return bgr;
}

bool SimDriver::shownOverlay(uint32_t stream, ShownOverlay* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shownOverlayLocked(stream, out);
}

bool SimDriver::shownOverlayLocked(uint32_t stream, ShownOverlay* out) const {
  auto it = inserts_.find(stream);
  if (it == inserts_.end()) return false;
  const uint8_t* area = it->second.data();
  ShownOverlay shown;
  auto enabled = enabled_.find(stream);
  shown.enabled = enabled != enabled_.end() && enabled->second;
  shown.width = getU16(area + 6);
  shown.pitch = getU16(area + 8);
  shown.height = getU16(area + 10);
  shown.clutOffset = getU64(area + 16);
  shown.dataOffset = getU64(area + 24);
  const uint8_t* partition = memory_ + overlayOffset_;
  shown.indices = cv::Mat(shown.height, shown.width, CV_8UC1);
  // Indices are copied row by row to drop the pitch padding.
  for (int r = 0; r < shown.height; ++r)
    std::memcpy(shown.indices.ptr(r), partition + shown.dataOffset + static_cast<size_t>(r) * shown.pitch,
                static_cast<size_t>(shown.width));
  shown.clut = cv::Mat(1, 256, CV_8UC4);
  std::memcpy(shown.clut.data, partition + shown.clutOffset, 1024);
  *out = shown;
  return true;
}

int SimDriver::insertCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return insertCount_;
}

cv::Mat SimDriver::snapshot(uint32_t stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshotLocked(stream);
}

cv::Mat SimDriver::snapshotLocked(uint32_t stream) const {
  int width = 0;
  int height = 0;
  int canvas = 0;
  if (!streamSize(stream, &width, &height, &canvas)) return cv::Mat();
  cv::Mat picture = canvasPictureLocked(canvas);
  ShownOverlay shown;
  if (!shownOverlayLocked(stream, &shown) || !shown.enabled) return picture;
  // Colour table entries are V, U, Y, alpha; as Y, Cr, Cb they convert with OpenCV.
  cv::Mat ycrcb(1, 256, CV_8UC3);
  for (int i = 0; i < 256; ++i) {
    const cv::Vec4b e = shown.clut.at<cv::Vec4b>(0, i);
    // Entry bytes [2], [0], [1] are Y, Cr, Cb.
    ycrcb.at<cv::Vec3b>(0, i) = cv::Vec3b(e[2], e[0], e[1]);
  }
  cv::Mat colours;
  cv::cvtColor(ycrcb, colours, cv::COLOR_YCrCb2BGR);
  cv::Mat indices = shown.indices;
  if (indices.size() != picture.size())
    cv::resize(shown.indices, indices, picture.size(), 0, 0, cv::INTER_NEAREST);
  for (int y = 0; y < picture.rows; ++y) {
    for (int x = 0; x < picture.cols; ++x) {
      const int index = indices.at<uint8_t>(y, x);
      const int alpha = shown.clut.at<cv::Vec4b>(0, index)[3];
      // Alpha 0 leaves the canvas pixel untouched.
      if (alpha == 0) continue;
      cv::Vec3b& p = picture.at<cv::Vec3b>(y, x);
      const cv::Vec3b c = colours.at<cv::Vec3b>(0, index);
      // Alpha 128, colour 200 over pixel 0 gives 100.
      for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>((c[k] * alpha + p[k] * (255 - alpha)) / 255);
    }
  }
  return picture;
}

bool SimDriver::writeSnapshot(uint32_t stream, const std::string& path) const {
  const cv::Mat picture = snapshot(stream);
  // False for a stream with no canvas or a failed write.
  return !picture.empty() && cv::imwrite(path, picture);
}

void SimDriver::setSnapshotDirectory(const std::string& dir, double interval) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshotDir_ = dir;
  snapshotInterval_ = interval;
}

void SimDriver::autoSnapshot(uint32_t stream) {
  if (snapshotDir_.empty()) return;
  const double now = unixNow();
  auto last = lastSnapshot_.find(stream);
  // With an interval of 1.0, inserts 0.4 seconds apart write only the first.
  if (last != lastSnapshot_.end() && now - last->second < snapshotInterval_) return;
  lastSnapshot_[stream] = now;
  // ioctl already holds the lock, so the Locked variant is used.
  const cv::Mat picture = snapshotLocked(stream);
  const std::string name = snapshotDir_ + "/overlay_stream" + std::to_string(stream) + ".png";
  // Written beside and renamed, so a viewer never reads half a file.
  const std::string partial = name + ".partial.png";
  // The temporary name ends in .png so imwrite still picks the PNG encoder.
  if (!cv::imwrite(partial, picture) || std::rename(partial.c_str(), name.c_str()) != 0)
    std::fprintf(stderr, "simulated driver: cannot write snapshot %s\n", name.c_str());
}

int SimDriver::syncCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return syncs_;
}

int SimDriver::rebootCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reboots_;
}

}  // namespace platform
