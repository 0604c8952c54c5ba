/*
 * Checks that the model arrays compiled in through embedded_models.h equal their source files in
 * PELLUCOR_MODELS_DIR byte for byte. It also checks that each .param text starts with the same
 * 7-character line and that the projection matrix has a fixed length and a little-endian TIFF
 * header. Finally it opens the built body-pose archive with libzip and checks that it holds
 * exactly the entries model.qz and data.qz, whose contents equal body_pose.param and
 * body_pose.bin.
 */
#include "embedded_models.h"

#include <zip.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The whole file is read in binary mode. A path that cannot be opened yields an empty vector,
// which the callers catch with their empty or size checks.
std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Ties the file name on disk to its compiled array and that array's length.
struct Embedded {
  const char* file;
  const unsigned char* data;
  std::uint32_t length;
};

// Only arrays listed here are checked; an array added to the header is not tested until it has an
// entry.
const Embedded kEmbedded[] = {
    {"mnet_25_opt.param", mnet_25_opt_param, mnet_25_opt_param_len},
    {"mnet_25_opt.bin", mnet_25_opt_bin, mnet_25_opt_bin_len},
    {"mobilefacenet.param", mobilefacenet_param, mobilefacenet_param_len},
    {"mobilefacenet.bin", mobilefacenet_bin, mobilefacenet_bin_len},
    {"fl.param", fl_param, fl_param_len},
    {"fl.bin", fl_bin, fl_bin_len},
    {"blink.param", blink_param, blink_param_len},
    {"blink.bin", blink_bin, blink_bin_len},
    {"spoof.param", spoof_param, spoof_param_len},
    {"spoof.bin", spoof_bin, spoof_bin_len},
    {"mask.param", mask_param, mask_param_len},
    {"mask.bin", mask_bin, mask_bin_len},
    {"glasses.param", glasses_param, glasses_param_len},
    {"glasses.bin", glasses_bin, glasses_bin_len},
    {"mobilenetv2_yolov3.param", mobilenetv2_yolov3_param, mobilenetv2_yolov3_param_len},
    {"mobilenetv2_yolov3.bin", mobilenetv2_yolov3_bin, mobilenetv2_yolov3_bin_len},
    {"pca_250d.tiff", pca_250d_tiff, pca_250d_tiff_len},
};

TEST(EmbeddedModels, EveryArrayEqualsItsFileByteForByte) {
  for (const Embedded& e : kEmbedded) {
    SCOPED_TRACE(e.file);
    const std::vector<unsigned char> file = readFile(std::string(PELLUCOR_MODELS_DIR) + "/" + e.file);
    ASSERT_FALSE(file.empty());
    // The length is asserted before std::equal, so the comparison never reads past the end of
    // e.data.
    ASSERT_EQ(e.length, file.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), e.data));
  }
}

TEST(EmbeddedModels, ParamTextsStartWithTheMagicLine) {
  for (const Embedded& e : kEmbedded) {
    const std::string name = e.file;
    // Any name containing ".param" is treated as network text; .bin and .tiff entries are skipped.
    if (name.find(".param") == std::string::npos) continue;
    SCOPED_TRACE(name);
    // The first 7 bytes are read without a length check, so every array reaching this line must
    // hold at least 7 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data), 7), "7767517");
  }
}

TEST(EmbeddedModels, ProjectionMatrixIsTheLittleEndianTiff) {
  ASSERT_EQ(pca_250d_tiff_len, 512650u);
  EXPECT_EQ(pca_250d_tiff[0], 'I');
  EXPECT_EQ(pca_250d_tiff[1], 'I');
  // "II" followed by 42 is the standard TIFF signature for little-endian byte order.
  EXPECT_EQ(pca_250d_tiff[2], 42);
}

TEST(BodyPoseArchive, HoldsModelAndDataEntriesEqualToTheFiles) {
  const std::string archive = std::string(PELLUCOR_MODEL_OUTPUT_DIR) + "/body_pose_estimator_v1.pellucor";
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(zip, nullptr) << archive;
  std::set<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) names.insert(zip_get_name(zip, i, 0));
  // Comparing whole sets means an extra entry fails the test as well as a missing one.
  EXPECT_EQ(names, (std::set<std::string>{"model.qz", "data.qz"}));

  const std::pair<const char*, const char*> entries[] = {{"model.qz", "body_pose.param"},
                                                         {"data.qz", "body_pose.bin"}};
  for (const auto& [entry, file] : entries) {
    SCOPED_TRACE(entry);
    const std::vector<unsigned char> expected = readFile(std::string(PELLUCOR_MODELS_DIR) + "/" + file);
    zip_stat_t st;
    ASSERT_EQ(zip_stat(zip, entry, 0, &st), 0);
    // The size is asserted first, so the buffer below is exactly the expected length and zip_fread
    // must return that many bytes.
    ASSERT_EQ(st.size, expected.size());
    std::vector<unsigned char> content(st.size);
    zip_file_t* f = zip_fopen(zip, entry, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zip_fread(f, content.data(), content.size()), static_cast<zip_int64_t>(content.size()));
    zip_fclose(f);
    EXPECT_EQ(content, expected);
  }
  zip_close(zip);
}

}  // namespace
