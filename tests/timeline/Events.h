// Short constructors of events for the writers' tests: a stream reads as the story it tells.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Event.h"

namespace vel::timeline::testing {

// The other constructors here start from this one, so a field they leave alone keeps Event's own
// default. Those without a process parameter, such as Bound, Enrolled and Log, make events of
// process 1; a test that wants another sets event.process afterwards.
inline Event At(TimeUs at, EventType type, uint32_t process = 1) {
    Event event;
    event.type = type;
    event.at = at;
    event.process = process;
    return event;
}
inline Event ProcessNamed(TimeUs at, const std::string& subject, uint32_t process = 1) {
    Event event = At(at, EventType::Process, process);
    event.text = "replay " + subject;
    event.detail = subject;
    return event;
}
inline Event Created(TimeUs at, uint32_t process = 1) { return At(at, EventType::ControllerCreated, process); }
inline Event Bound(TimeUs at, bool bound, const std::string& why = {}) {
    Event event = At(at, EventType::Binding);
    event.passed = bound;
    event.text = why;
    return event;
}
// An omitted width or height stays empty rather than 0, which is how a test says that the source
// did not tell the size.
inline Event Enrolled(TimeUs at, uint32_t id, std::optional<uint32_t> width = std::nullopt,
                      std::optional<uint32_t> height = std::nullopt) {
    Event event = At(at, EventType::SessionEnrolled);
    event.session = id;
    event.width = width;
    event.height = height;
    return event;
}
inline Event Removed(TimeUs at, uint32_t id) {
    Event event = At(at, EventType::SessionRemoved);
    event.session = id;
    return event;
}
inline Event Rate(TimeUs at, uint32_t id, float fps) {
    Event event = At(at, EventType::RateChanged);
    event.session = id;
    event.fps = fps;
    return event;
}
// A value of -1 means that nothing is in force any more. The handle has three cases: a positive
// one is held, 0 means the value is recorded with nothing held, and nullopt means the handle is
// unknown.
inline Event InForce(TimeUs at, int64_t value, Holder source, std::optional<int64_t> handle, uint32_t process = 1) {
    Event event = At(at, EventType::InForce, process);
    event.value = value;
    event.source = source;
    event.handle = handle;
    return event;
}
inline Event Semantic(TimeUs at, EventType type, int64_t value = -1, uint32_t process = 1) {
    Event event = At(at, type, process);
    event.value = value;
    return event;
}
inline Event Log(TimeUs at, int priority, const std::string& text, uint32_t line = 0) {
    Event event = At(at, EventType::Log);
    event.priority = priority;
    event.tag = "VelPerfCtrl";
    event.text = text;
    event.line = line;
    return event;
}

// Events reach the sink in the order of the list, without sorting by time, and Finish comes once
// after the last of them. What is still in force then ends at endUs.
inline void Feed(EventSink& sink, const std::vector<Event>& events, TimeUs endUs) {
    for (const Event& event : events) sink.OnEvent(event);
    sink.Finish(endUs);
}

}  // namespace vel::timeline::testing
