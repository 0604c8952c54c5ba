/*
 * Gives Mat's pixel-conversion and mean-normalise members empty bodies: each conversion returns a
 * default-constructed Mat, and normalisation changes nothing.
 */
#include "mat.h"
namespace ncnn {
Mat Mat::from_pixels(const unsigned char*, int, int, int) { return Mat(); }
Mat Mat::from_pixels(const unsigned char*, int, int, int, int) { return Mat(); }
Mat Mat::from_pixels_resize(const unsigned char*, int, int, int, int, int) { return Mat(); }
Mat Mat::from_pixels_resize(const unsigned char*, int, int, int, int, int, int) { return Mat(); }
void Mat::substract_mean_normalize(const float*, const float*) {}
}  // namespace ncnn
