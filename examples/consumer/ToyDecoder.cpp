#include "ToyDecoder.h"

#include <stdexcept>

namespace toy {

ToyDecoder::ToyDecoder(const std::string& name, unsigned int sessionId) {
    if (vel::VelComponentObserver::Create(name, vel::COMPONENT_KIND_DECODER, sessionId, &mObserver,
                                          /*perfControl=*/true) != 0) {
        throw std::runtime_error("no observer for " + name);
    }
}

ToyDecoder::~ToyDecoder() {
    // Destroying the observer would leave the session in the controller's table.
    if (mRunning) mObserver->onReleased();
}

void ToyDecoder::start(unsigned int width, unsigned int height) {
    mObserver->onStarted(width, height, /*auxFlag=*/false, /*boostOnStart=*/false);
    mRunning = true;
}

void ToyDecoder::frameRateChanged(float fps) { mObserver->onFPSChange(fps); }

void ToyDecoder::stop() {
    mObserver->onStopped();
    mRunning = false;
}

}  // namespace toy
