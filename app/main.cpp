// The screening program: start delay, stop signals, one camera controller screening frames
// until a stop signal, then an orderly teardown.
#include <memory>

#include "controllerEntry.h"
#include "yvekController.h"

int main(int argc, char** argv) {
  prepareProcess(argc, argv);
  std::unique_ptr<Controller> controller = std::make_unique<YVEKController>(Run);
  controller->runEventLoop();
  controller.reset();
  return 0;
}
