/*
 * Finds a layer type by its name through a linear search of a fixed table, and returns a new layer
 * of that type, or null when no entry matches.
 */
#include <cstring>

#include "layer.h"
#include "layers/layer_factories.h"

namespace ncnn {

namespace {

// Pairs a type name with the function that constructs it.
struct Entry {
  const char* type;
  std::unique_ptr<Layer> (*create)();
};

// Names match exactly and are case-sensitive. If a name appeared twice, the earlier entry would
// always win.
const Entry kLayers[] = {
    {"BatchNorm", createBatchNorm},
    {"BinaryOp", createBinaryOp},
    {"Concat", createConcat},
    {"Convolution", createConvolution},
    {"ConvolutionDepthWise", createConvolutionDepthWise},
    {"Crop", createCrop},
    {"DeconvolutionDepthWise", createDeconvolutionDepthWise},
    {"Dropout", createDropout},
    {"Eltwise", createEltwise},
    {"Flatten", createFlatten},
    {"InnerProduct", createInnerProduct},
    {"Input", createInput},
    {"Interp", createInterp},
    {"PReLU", createPReLU},
    {"Pooling", createPooling},
    {"ReLU", createReLU},
    {"Reshape", createReshape},
    {"Scale", createScale},
    {"Sigmoid", createSigmoid},
    {"Slice", createSlice},
    {"Softmax", createSoftmax},
    {"Split", createSplit},
    {"Yolov3DetectionOutput", createYolov3DetectionOutput},
};

}  // namespace

// The comparison is of std::string against const char*, so it compares whole names character by
// character.
std::unique_ptr<Layer> createLayer(const std::string& type) {
  for (const Entry& e : kLayers)
    if (type == e.type) return e.create();
  // An unknown type gives null, so the caller must check the result before using it.
  return nullptr;
}

}  // namespace ncnn
