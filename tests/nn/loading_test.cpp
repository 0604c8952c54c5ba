// Loading param text and weights: valid input, and every kind of damage the
// loader must refuse with an error line instead of crashing.

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net.h"
#include "net_fixture.h"

namespace {

using nntest::loadNet;
using nntest::Weights;
using ::testing::HasSubstr;

// One 1x1 convolution of 2 inputs to 1 output, then a scalar add.
const char kSmallNet[] =
    "7767517\n"
    "3 3\n"
    "Input in 0 1 data\n"
    "Convolution conv 1 1 data conv 0=1 1=1 5=1 6=2\n"
    "BinaryOp add 1 1 conv out 0=0 1=1 2=0.5\n";

// Builds the weights for kSmallNet: a tag of 0 and the float32 values 2.0 and -1.0 for the
// convolution's two weights, then a raw 10.0 that the convolution adds to its output.
Weights smallWeights() { return Weights().tagged({2.f, -1.f}).raw({10.f}); }

// Input is 2 wide, 1 high, 2 channels: channel 0 = {1, 2}, channel 1 = {3, 1}. So 2*1 - 3 + 10 = 9
// and 2*2 - 1 + 10 = 13, and the add raises them to 9.5 and 13.5.
TEST(LoadingTest, SmallNetworkRunsAndConsumesAllWeights) {
  ncnn::Net net;
  Weights w = smallWeights();
  ASSERT_EQ(net.load_param_mem(kSmallNet), 0);
  // load_model returns the number of bytes it consumed, so matching the full size (16 bytes) shows
  // that no weight byte was left unread.
  EXPECT_EQ(net.load_model(w.bytes().data()), static_cast<int>(w.bytes().size()));
  ncnn::Extractor ex = net.create_extractor();
  ASSERT_EQ(ex.input("data", nntest::filled(2, 1, 2, {1, 2, 3, 1})), 0);
  ncnn::Mat out;
  ASSERT_EQ(ex.extract("out", out), 0);
  // 2 * channel 0 - channel 1 + 10, then + 0.5
  EXPECT_THAT(nntest::values(out), ::testing::ElementsAre(9.5f, 13.5f));
}

// One malformed param text: a label used in failure messages and in the test name, the text, and a
// substring the loader's stderr output must contain.
struct BadParam {
  const char* what;
  std::string text;
  std::string message;  // part of the error line
};

class BadParamTest : public ::testing::TestWithParam<BadParam> {};

// Beyond the refusal, the half-loaded net must still give an extractor whose input and extract
// both fail and leave the output Mat empty.
TEST_P(BadParamTest, IsRefusedWithAnErrorLine) {
  const BadParam& p = GetParam();
  ncnn::Net net;
  ::testing::internal::CaptureStderr();
  // The explicit length lets the "empty" case pass zero bytes instead of relying on a terminator.
  int ret = net.load_param_mem(p.text.data(), p.text.size());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(ret, 0) << p.what;
  EXPECT_THAT(log, HasSubstr(p.message)) << p.what;
  // The failed net stays safe to use.
  ncnn::Extractor ex = net.create_extractor();
  ncnn::Mat out;
  ::testing::internal::CaptureStderr();
  // After a failed load even the blob name "data" must be refused, whether or not the broken text
  // declared it.
  EXPECT_NE(ex.input("data", ncnn::Mat(2, 1, 2)), 0);
  EXPECT_NE(ex.extract("out", out), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out.empty());
}

// Magic, 3 layers and 3 blobs, and the Input layer; each case appends its own layers. "fewer lines
// than declared" appends only one, so the text ends after 2 of the 3 layers.
const std::string kHead = "7767517\n3 3\nInput in 0 1 data\n";

INSTANTIATE_TEST_SUITE_P(
    Malformed, BadParamTest,
    ::testing::Values(
        BadParam{"empty", "", "line 1: magic"},
        BadParam{"wrong magic", "7767518\n1 1\nInput in 0 1 data\n", "line 1: magic"},
        BadParam{"no counts", "7767517\n", "counts expected"},
        BadParam{"zero layers", "7767517\n0 1\n", "counts expected"},
        BadParam{"absurd layer count", "7767517\n99999999 1\nInput in 0 1 data\n", "counts expected"},
        BadParam{"fewer lines than declared", kHead + "Convolution conv 1 1 data conv 0=1 1=1 6=2\n",
                 "ends after 2 of 3"},
        BadParam{"more lines than declared", "7767517\n1 1\nInput in 0 1 data\nInput in2 0 1 data2\n",
                 "line 4: more layer lines"},
        BadParam{"blob count mismatch", "7767517\n1 2\nInput in 0 1 data\n", "2 blobs declared"},
        BadParam{"unknown layer type",
                 kHead + "Convolution conv 1 1 data conv 0=1 1=1 6=2\nFancy f 1 1 conv out\n",
                 "line 5: layer f has the unknown type Fancy"},
        BadParam{"bottom never produced",
                 kHead + "Convolution conv 1 1 nothing conv 0=1 1=1 6=2\nReLU r 1 1 conv out\n",
                 "line 4: layer conv: input blob nothing is not produced"},
        BadParam{"line cut short", kHead + "Convolution conv 1 1 data\nReLU r 1 1 conv out\n",
                 "line 4: layer conv declares 1 inputs and 1 outputs but the line is cut short"},
        BadParam{"blob produced twice", kHead + "ReLU a 1 1 data x\nReLU b 1 1 x x\n",
                 "line 5: layer b: blob x"},
        BadParam{"unreadable value", kHead + "ReLU a 1 1 data x 0=abc\nReLU b 1 1 x out\n",
                 "unreadable value"},
        BadParam{"key out of range", kHead + "ReLU a 1 1 data x 40=1\nReLU b 1 1 x out\n",
                 "key out of range"},
        BadParam{"array shorter than count", kHead + "ReLU a 1 1 data x -23310=3,0,6\nReLU b 1 1 x out\n",
                 "fewer items"},
        BadParam{"array longer than count", kHead + "ReLU a 1 1 data x -23310=1,0,6\nReLU b 1 1 x out\n",
                 "more items"},
        BadParam{"junk instead of a parameter", kHead + "ReLU a 1 1 data x junk\nReLU b 1 1 x out\n",
                 "'key=value' expected"},
        BadParam{"wrong input count", kHead + "ReLU a 2 1 data data x\nReLU b 1 1 x out\n",
                 "cannot take 2 inputs"},
        BadParam{"weight size not matching",
                 kHead + "Convolution c 1 1 data x 0=2 1=3 6=7\nReLU b 1 1 x out\n", "weight size 7"},
        BadParam{"int8 convolution", kHead + "Convolution c 1 1 data x 0=1 1=1 6=2 8=1\nReLU b 1 1 x out\n",
                 "int8"}),
    [](const ::testing::TestParamInfo<BadParam>& info) {
      // Parameterised test names may only hold letters, digits and underscores, so a label such as
      // "wrong magic" becomes "wrong_magic".
      std::string n = info.param.what;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// The buffer holds kSmallNet followed by a surplus line, with no zero after it. With the length of
// kSmallNet alone the load must succeed. With the whole buffer the extra line is seen and refused.
TEST(LoadingTest, BoundedTextStopsAtItsLength) {
  // What follows the given length would be a surplus layer line if read.
  std::string text = std::string(kSmallNet) + "ReLU extra 1 1 out more\n";
  std::vector<char> buffer(text.begin(), text.end());  // no terminating zero
  ncnn::Net net;
  EXPECT_EQ(net.load_param_mem(buffer.data(), sizeof(kSmallNet) - 1), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_NE(net.load_param_mem(buffer.data(), buffer.size()), 0);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("more layer lines"));
}

TEST(LoadingTest, TextWithoutNewlineAtTheEndLoads) {
  std::string text = kSmallNet;
  // Drops the final '\n' so that the last layer line ends at the end of the buffer.
  text.pop_back();
  ncnn::Net net;
  EXPECT_EQ(net.load_param_mem(text.data(), text.size()), 0);
}

// The weights are 16 bytes: a 4-byte tag, 8 bytes of weights and a 4-byte bias. Every prefix from
// 0 to 15 bytes, including those that lack only the bias, must be refused. The refusal is a return
// value of 0, not a partial count, followed by a failing extraction.
TEST(LoadingTest, TruncatedWeightsAreRefusedAtEveryLength) {
  Weights w = smallWeights();
  for (size_t len = 0; len < w.bytes().size(); len++) {
    ncnn::Net net;
    ASSERT_EQ(net.load_param_mem(kSmallNet), 0);
    // The bytes past `len` are present but must not be read.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(net.load_model(w.bytes().data(), len), 0) << len;
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("layer conv needs")) << len;
    ncnn::Extractor ex = net.create_extractor();
    ex.input("data", ncnn::Mat(2, 1, 2));
    ncnn::Mat out;
    ::testing::internal::CaptureStderr();
    EXPECT_NE(ex.extract("out", out), 0);
    ::testing::internal::GetCapturedStderr();
  }
}

TEST(LoadingTest, HalfPrecisionWeightsMatchSinglePrecision) {
  // 2.0 = 0x4000, -1.0 = 0xBC00; the fp16 blob of 2 values needs no padding.
  Weights half;
  // After this tag the loader reads the two weights as 16-bit halves. That is 4 bytes, so the raw
  // bias float follows at once, and the outputs must equal the float32 case's 9.5 and 13.5.
  half.tag(0x01306B47).half(0x4000).half(0xBC00).raw({10.f});
  ncnn::Net net;
  ASSERT_EQ(loadNet(net, kSmallNet, half), 0);
  ncnn::Extractor ex = net.create_extractor();
  ex.input("data", nntest::filled(2, 1, 2, {1, 2, 3, 1}));
  ncnn::Mat out;
  ASSERT_EQ(ex.extract("out", out), 0);
  EXPECT_THAT(nntest::values(out), ::testing::ElementsAre(9.5f, 13.5f));
}

TEST(LoadingTest, QuantisedWeightsAreRefused) {
  // Each of these tags must be refused with 0 bytes consumed and a "not supported" line.
  for (uint32_t tag : {0x000D4B38u, 0x12345678u}) {
    Weights w;
    w.tag(tag).raw({0.f, 0.f, 0.f, 0.f});
    ncnn::Net net;
    ASSERT_EQ(net.load_param_mem(kSmallNet), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(net.load_model(w.bytes().data(), w.bytes().size()), 0);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("not supported"));
  }
}

// The operand is parsed as an integer and its bits are reused as a float. With an input of 0 the
// output must equal that float exactly.
TEST(LoadingTest, FloatKeyWrittenAsIntegerReadsItsBitPattern) {
  // 2=2 on BinaryOp's float operand is the float whose bits are 2.
  const char text[] = "7767517\n2 2\nInput in 0 1 data\nBinaryOp add 1 1 data out 0=0 1=1 2=2\n";
  ncnn::Net net;
  ASSERT_EQ(loadNet(net, text), 0);
  ncnn::Extractor ex = net.create_extractor();
  ex.input("data", nntest::filled(1, 1, 1, {0.f}));
  ncnn::Mat out;
  ASSERT_EQ(ex.extract("out", out), 0);
  uint32_t bits = 2;
  float expected;
  // Copies the bit pattern 2 into a float, giving a tiny denormal rather than 2.0.
  std::memcpy(&expected, &bits, 4);
  EXPECT_EQ(out[0], expected);
}

TEST(LoadingTest, ExtractionErrorsNameTheProblem) {
  ncnn::Net net;
  ASSERT_EQ(loadNet(net, kSmallNet, smallWeights()), 0);
  // input_name of nullptr means the case gives no input at all, so only extract can report the
  // problem.
  struct Case {
    const char* input_name;
    ncnn::Mat input;
    const char* output;
    const char* message;
  };
  std::vector<Case> cases = {
      {"nope", ncnn::Mat(2, 1, 2), "out", "input nope: the network has no blob"},
      {"data", ncnn::Mat(2, 1, 2), "nope", "extract nope: the network has no blob"},
      {nullptr, ncnn::Mat(), "out", "input blob data was not given"},
      {"data", ncnn::Mat(2, 1, 3), "out", "input has 3 channels, the weights expect 2"},
      {"data", ncnn::Mat(4), "out", "needs a 3-D input"},
  };
  for (const Case& c : cases) {
    ncnn::Extractor ex = net.create_extractor();
    ::testing::internal::CaptureStderr();
    int in_ret = c.input_name ? ex.input(c.input_name, c.input) : 0;
    ncnn::Mat out;
    int out_ret = ex.extract(c.output, out);
    std::string log = ::testing::internal::GetCapturedStderr();
    // A case passes when at least one of the two calls fails, the log names the problem and out
    // stays empty.
    EXPECT_TRUE(in_ret != 0 || out_ret != 0) << c.message;
    EXPECT_THAT(log, HasSubstr(c.message));
    EXPECT_TRUE(out.empty());
  }
}

// "conv" is consumed only by the add, so light mode frees it after "out" is made. "out" has no
// consumer and stays, so a second extract returns the same buffer.
TEST(LoadingTest, LightModeReleasesConsumedBlobsButNotTerminalOnes) {
  ncnn::Net net;
  ASSERT_EQ(loadNet(net, kSmallNet, smallWeights()), 0);
  ncnn::Mat input = nntest::filled(2, 1, 2, {1, 2, 3, 1});
  {
    ncnn::Extractor ex = net.create_extractor();
    ex.set_light_mode(true);
    ex.input("data", input);
    ncnn::Mat out, again, conv;
    ASSERT_EQ(ex.extract("out", out), 0);
    ASSERT_EQ(ex.extract("out", again), 0);
    EXPECT_EQ(out.data, again.data);
    ::testing::internal::CaptureStderr();
    EXPECT_NE(ex.extract("conv", conv), 0);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("released"));
  }
  {
    // The caller's input is never overwritten, even when consumed in place.
    ncnn::Extractor ex = net.create_extractor();
    // With light mode off "conv" is kept. It holds 9 and 13, before the add's 0.5, and the
    // caller's input must still read 1, 2, 3, 1.
    ex.set_light_mode(false);
    ex.input("data", input);
    ncnn::Mat out, conv;
    ASSERT_EQ(ex.extract("out", out), 0);
    ASSERT_EQ(ex.extract("conv", conv), 0);
    EXPECT_THAT(nntest::values(conv), ::testing::ElementsAre(9.f, 13.f));
    EXPECT_THAT(nntest::values(input), ::testing::ElementsAre(1, 2, 3, 1));
  }
}

TEST(LoadingTest, NetWithoutWeightsOrClearedFailsSafely) {
  ncnn::Net net;
  ncnn::Mat out;
  ::testing::internal::CaptureStderr();
  // With no param text loaded there is nothing to fill, so no bytes are consumed, and extraction
  // fails.
  EXPECT_EQ(net.load_model(smallWeights().bytes().data(), 8), 0);
  EXPECT_NE(net.create_extractor().extract("out", out), 0);
  ASSERT_EQ(net.load_param_mem(kSmallNet), 0);
  // The param text is loaded but load_model was never called on it.
  EXPECT_NE(net.create_extractor().extract("out", out), 0);  // weights missing
  // After clear the net must refuse extraction again, like a net that never loaded.
  net.clear();
  EXPECT_NE(net.create_extractor().extract("out", out), 0);
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
