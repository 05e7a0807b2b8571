// A toy video decoder component: it does no decoding, only the lifecycle reports a real one makes.
#pragma once

#include <memory>
#include <string>

#include "vel/VelComponentObserver.h"

namespace toy {

class ToyDecoder {
  public:
    ToyDecoder(const std::string& name, unsigned int sessionId);
    // Reports the end of the session if the component is destroyed while running.
    ~ToyDecoder();

    void start(unsigned int width, unsigned int height);
    void frameRateChanged(float fps);
    void stop();

  private:
    std::unique_ptr<vel::VelComponentObserver> mObserver;
    bool mRunning = false;
};

}  // namespace toy
