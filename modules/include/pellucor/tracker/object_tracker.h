// Smooths and predicts one point per slot with fixed gains: every measurement advances the
// slot's position by its velocity, then corrects position and velocity by the difference
// between measurement and prediction. Stands apart from the SDK instance.
#ifndef PELLUCOR_TRACKER_OBJECT_TRACKER_H_
#define PELLUCOR_TRACKER_OBJECT_TRACKER_H_

#include <vector>

#include "pellucor/qz_sdk_types.h"

namespace Pellucor {

class ObjectTracker {
 public:
  // Every slot starts unseen at (0, 0) with velocity (0, 0).
  ObjectTracker(int slots, float alpha, float beta);

  // The slot's new position. Throws std::out_of_range for a slot outside 0 to slots - 1.
  Point<float> UpdateAndPredict(int slot, Point<float> measured);

  int slotCount() const { return static_cast<int>(positions.size()); }
  // Throw std::out_of_range like UpdateAndPredict.
  Point<float> position(int slot) const;
  Point<float> velocity(int slot) const;
  bool isSeen(int slot) const;

 private:
  float alpha;
  float beta;
  std::vector<Point<float>> positions;
  // Pixels per update.
  std::vector<Point<float>> velocities;
  std::vector<bool> seen;
};

}  // namespace Pellucor

#endif  // PELLUCOR_TRACKER_OBJECT_TRACKER_H_
