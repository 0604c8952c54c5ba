// The liveness check's rule: a living face's mean temperature lies strictly between 29.0 and
// 34.5 degrees Celsius; a printed or screened face sits at room temperature.
#ifndef PELLUCOR_APP_FACE_TEMPERATURE_CHECK_H_
#define PELLUCOR_APP_FACE_TEMPERATURE_CHECK_H_

// `mean` is in the configured unit with the offset added; in Fahrenheit it is brought back
// to Celsius in single precision, the offset with it. A mean that is not a number (an empty
// region) passes.
bool faceTemperatureIsLive(float mean, bool fahrenheit);

#endif  // PELLUCOR_APP_FACE_TEMPERATURE_CHECK_H_
