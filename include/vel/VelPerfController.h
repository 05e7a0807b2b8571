// The process-wide performance controller: one per process, shared by every bound observer.
// It keeps the table of active video sessions, decides which single power hint the table calls
// for, and reaches the platform performance service through a client library loaded at run time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "PerfClient.h"
#include "VelCodec2Base.h"
#include "vel/VelExport.h"

namespace vel {

class VelPerfController {
  public:
    // One enrolled session.
    struct SessionStats {
        float fps;          // -1.0 until the first frame-rate update
        bool auxFlag;       // stored, never interpreted
        bool boostOnStart;  // enrolment asks for the scheduler boost instead of a hint evaluation
        ComponentKind kind;
        uint32_t width;
        uint32_t height;
    };

    // A new reference to the one instance, created on the first call (which loads the client
    // library while holding sLock). After that: one atomic load and one reference increment, no
    // lock. An allocation failure during creation propagates with nothing stored.
    VEL_EXPORT static std::shared_ptr<VelPerfController> GetPerfControllerInstance();

    // Sets the initial state and binds the client library through init(); failures are only logged.
    VEL_EXPORT VelPerfController();
    // Closes the client library if it was opened. A lock or hint still held is not given back.
    VEL_EXPORT ~VelPerfController();

    // Reads the property, then opens the library and binds each entry point whose slot is still
    // empty; the first failure ends the binding.
    VEL_EXPORT void init();

    // The actuators. None takes a lock: within the library they run under mLock; a direct caller
    // must not run them concurrently with each other or with the session operations.

    // Takes the per-kind lock (first argument ignored). True when taken or when lock control is not
    // bound; false when a lock is already held, the request failed, or kind is not 0, 1 or 2.
    VEL_EXPORT bool acquire(unsigned int, ComponentKind kind);
    // Gives back the held lock or hint, or clears a failed one; sends the end hint after a release.
    VEL_EXPORT void release();
    // Requests a scheduler boost that ends by itself; false only when the service refused it.
    VEL_EXPORT bool schedBoost(unsigned int limit);
    // Applies a power hint; 0 on success, -1 on failure.
    VEL_EXPORT int powerHint(int hintId);

    // Session operations. Each takes mLock for its whole run, service calls included.
    VEL_EXPORT void AddSession(unsigned int id, bool auxFlag, bool boostOnStart, ComponentKind kind,
                               unsigned int width, unsigned int height);
    VEL_EXPORT void RemoveSession(unsigned int id);
    VEL_EXPORT void updateSessionStats(unsigned int id, float fps);

    // Chooses and applies the hint the session table calls for. Caller holds mLock; takes no lock.
    VEL_EXPORT void PowerHintEvaluator();

    VelPerfController(const VelPerfController&) = delete;
    VelPerfController& operator=(const VelPerfController&) = delete;

    // Set once the instance exists; never cleared.
    VEL_EXPORT static std::atomic<bool> isInstCreated;
    // Serialises creation of the instance.
    VEL_EXPORT static std::mutex sLock;
    // The owning reference; every caller of GetPerfControllerInstance receives a copy.
    VEL_EXPORT static std::shared_ptr<VelPerfController> mPerfController;

    // The controller's state is public so that platform engineers and tests can inspect it; only the
    // controller's own operations change it.
    void* mPerfLibHandle;      // loaded client library, null while not loaded
    int32_t mPerfLockHandle;   // 0 none held, > 0 held lock or hint, < 0 last request failed
    int32_t mCurrentHintId;    // hint in force or opcode of the per-kind lock; -1 none
    PerfLockAcqFn mPerfLockAcq;   // "perf_lock_acq", null while unbound
    PerfLockRelFn mPerfLockRel;   // "perf_lock_rel"
    PerfHintFn mPerfHint;         // "perf_hint"
    std::unordered_map<uint32_t, SessionStats> mSessionInfo;  // guarded by mLock
    std::mutex mLock;
};

}  // namespace vel
