// A rectangle in display-canvas or thermal pixels, by its top-left and bottom-right corners.
// Which space it lives in is the caller's to know; the temperature statistics treat `right`
// and `bottom` as exclusive.
#ifndef PELLUCOR_APP_ROI_H_
#define PELLUCOR_APP_ROI_H_

struct ROI {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

#endif  // PELLUCOR_APP_ROI_H_
