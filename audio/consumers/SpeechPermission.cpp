/*
 * Asks the speech service for authorization, suspends the calling coroutine until the callback
 * delivers a status, and throws CaptureError unless that status is Authorized; the request holds
 * the service by shared pointer meanwhile.
 */
#include "consumers/SpeechPermission.h"

#include "protocol/CaptureError.h"

#include <functional>

namespace brisvale::consumers {

runtime::Async<> requireSpeechPermission(std::shared_ptr<SpeechService> speech) {
    std::function<void(std::function<void(AuthorizationStatus)>)> askForAuthorization =
        [speech](std::function<void(AuthorizationStatus)> done) { speech->requestAuthorization(std::move(done)); };
    const auto status = co_await runtime::awaitCompletion<AuthorizationStatus>(std::move(askForAuthorization));
    if (status != AuthorizationStatus::Authorized) throw CaptureError(kSpeechPermissionMessage);
}

}  // namespace brisvale::consumers
