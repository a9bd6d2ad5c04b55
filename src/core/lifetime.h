// Keeps an object alive while the current thread is inside it.
//
// A host may destroy an object from inside one of its events, while a method
// of the same object is still on the stack (waiting, or about to use its
// members). Every way into the object (a host call, a dispatched
// notification) holds a LifetimeScope; a destroy requested while any scope is
// open only marks the object, and the outermost scope deletes it on leaving.
#pragma once

namespace crv {

class Lifetime {
 public:
  virtual ~Lifetime() = default;

  void Enter() { ++depth_; }
  void Leave() {
    if (--depth_ == 0 && doomed_) DeleteSelf();
  }
  // Deletes the object now, or when the outermost scope leaves.
  void Destroy() {
    if (depth_ == 0) {
      DeleteSelf();
      return;
    }
    if (!doomed_) {
      doomed_ = true;
      OnDoomed();
    }
  }
  bool doomed() const { return doomed_; }

 protected:
  // Deletes the most derived object.
  virtual void DeleteSelf() = 0;
  // Called once when a destroy is deferred: a good place to make running waits end.
  virtual void OnDoomed() {}

 private:
  int depth_ = 0;
  bool doomed_ = false;
};

class LifetimeScope {
 public:
  explicit LifetimeScope(Lifetime* lifetime) : lifetime_(lifetime) {
    if (lifetime_ != nullptr) lifetime_->Enter();
  }
  ~LifetimeScope() {
    if (lifetime_ != nullptr) lifetime_->Leave();
  }
  LifetimeScope(const LifetimeScope&) = delete;
  LifetimeScope& operator=(const LifetimeScope&) = delete;

 private:
  Lifetime* lifetime_;
};

}  // namespace crv
