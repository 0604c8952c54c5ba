// Constructors of every supported layer type, one per implementation file.

#ifndef PELLUCOR_NN_LAYERS_LAYER_FACTORIES_H_
#define PELLUCOR_NN_LAYERS_LAYER_FACTORIES_H_

#include <memory>

#include "layer.h"

namespace ncnn {

// Each constructor returns a newly built layer of the named type. A type becomes reachable by name
// only through its entry in the registry table.
std::unique_ptr<Layer> createBatchNorm();
std::unique_ptr<Layer> createBinaryOp();
std::unique_ptr<Layer> createConcat();
std::unique_ptr<Layer> createConvolution();
std::unique_ptr<Layer> createConvolutionDepthWise();
std::unique_ptr<Layer> createCrop();
std::unique_ptr<Layer> createDeconvolutionDepthWise();
std::unique_ptr<Layer> createDropout();
// The constructors shown here return a layer with default parameters, which become meaningful only
// once loadParam has run.
std::unique_ptr<Layer> createEltwise();
std::unique_ptr<Layer> createFlatten();
std::unique_ptr<Layer> createInnerProduct();
std::unique_ptr<Layer> createInput();
std::unique_ptr<Layer> createInterp();
std::unique_ptr<Layer> createPReLU();
std::unique_ptr<Layer> createPooling();
std::unique_ptr<Layer> createReLU();
std::unique_ptr<Layer> createReshape();
std::unique_ptr<Layer> createScale();
std::unique_ptr<Layer> createSigmoid();
std::unique_ptr<Layer> createSlice();
std::unique_ptr<Layer> createSoftmax();
std::unique_ptr<Layer> createSplit();
std::unique_ptr<Layer> createYolov3DetectionOutput();

}  // namespace ncnn

#endif  // PELLUCOR_NN_LAYERS_LAYER_FACTORIES_H_
