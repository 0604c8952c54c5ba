// Compiled with -ffp-contract=off (see CMakeLists.txt): each product below is rounded on
// its own before it is added.
#include "tracker/object_tracker.h"

#include <stdexcept>
#include <string>

namespace Pellucor {

namespace {

void correct(float& position, float& velocity, float measured, float alpha, float beta) {
  position = position + velocity;
  const float difference = measured - position;
  // The velocity moves the position a second time here, on top of the prediction.
  position = position + (velocity + alpha * difference);
  velocity = velocity + beta * difference;
}

// Throws std::out_of_range for a negative slot or one at or past `slots`. With no slots, every
// slot throws and the message's upper bound reads -1.
void checkSlot(int slot, size_t slots) {
  if (slot < 0 || static_cast<size_t>(slot) >= slots) {
    throw std::out_of_range("ObjectTracker slot " + std::to_string(slot) + " outside 0 to " +
                            std::to_string(static_cast<long long>(slots) - 1));
  }
}

}  // namespace

ObjectTracker::ObjectTracker(int slots, float alpha, float beta)
    : alpha(alpha),
      beta(beta),
      positions(static_cast<size_t>(slots > 0 ? slots : 0)),
      velocities(positions.size()),
      seen(positions.size(), false) {}

Point<float> ObjectTracker::UpdateAndPredict(int slot, Point<float> measured) {
  checkSlot(slot, positions.size());
  const size_t i = static_cast<size_t>(slot);
  // The first measurement of a slot becomes its position as it is. No correction runs until the
  // second measurement.
  if (!seen[i]) {
    seen[i] = true;
    positions[i] = measured;
    return measured;
  }
  correct(positions[i].x, velocities[i].x, measured.x, alpha, beta);
  correct(positions[i].y, velocities[i].y, measured.y, alpha, beta);
  return positions[i];
}

Point<float> ObjectTracker::position(int slot) const {
  checkSlot(slot, positions.size());
  return positions[static_cast<size_t>(slot)];
}

Point<float> ObjectTracker::velocity(int slot) const {
  checkSlot(slot, velocities.size());
  return velocities[static_cast<size_t>(slot)];
}

bool ObjectTracker::isSeen(int slot) const {
  checkSlot(slot, seen.size());
  return seen[static_cast<size_t>(slot)];
}

}  // namespace Pellucor
