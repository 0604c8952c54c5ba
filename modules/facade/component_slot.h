// An owning slot for one analysis component of an SDK instance.
//
// The instance's holder sees most component types only as forward declarations, so the
// slot cannot free its component with a plain delete. Whoever fills the slot (a getter that
// sees the complete type) also hands over how to free it; the holder only calls that.
#ifndef PELLUCOR_COMPONENT_SLOT_H_
#define PELLUCOR_COMPONENT_SLOT_H_

namespace Pellucor {

template <typename T>
class ComponentSlot {
 public:
  using Release = void (*)(T*);

  ComponentSlot() = default;
  ComponentSlot(const ComponentSlot&) = delete;
  ComponentSlot& operator=(const ComponentSlot&) = delete;
  ~ComponentSlot() { reset(); }

  T* get() const { return component_; }
  bool empty() const { return component_ == nullptr; }

  // Returns the held component; when the slot is empty, first makes one with create(),
  // which returns an owning pointer. The slot is filled only after create() returned, so a
  // throwing create() leaves it empty and the next call tries again.
  template <typename Create>
  T* getOrCreate(Create create, Release release = &deleteComponent) {
    if (component_ == nullptr) {
      T* made = create();
      component_ = made;
      release_ = release;
    }
    return component_;
  }

  // Frees the held component, if any, and empties the slot.
  void reset() {
    if (component_ != nullptr) {
      T* held = component_;
      component_ = nullptr;
      release_(held);
    }
  }

 private:
  // Instantiated where getOrCreate is called, where T is complete.
  static void deleteComponent(T* component) { delete component; }

  T* component_ = nullptr;
  Release release_ = nullptr;
};

}  // namespace Pellucor

#endif  // PELLUCOR_COMPONENT_SLOT_H_
