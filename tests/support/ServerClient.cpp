/*
 * Turns libpulse's callback-driven calls into blocking ones for a test's own thread. The
 * constructor starts an event loop thread and waits until the context is ready or has failed.
 * After that, a command is sent with the loop's lock held, and the caller sleeps until a callback
 * on the loop's thread fills an Answer and signals. The same lock guards the context, the Answer
 * and the stored record stream action.
 */
#include "support/ServerClient.h"

#include <utility>

namespace brisvale::testing {

namespace {

// Lives on the stack of the waiting caller and is reached through userdata, so the caller must not
// return before the operation has been answered or has ended.
struct Answer {
    pa_threaded_mainloop* mainloop;
    bool done = false;
    bool succeeded = false;
    std::string text;
};

// The answer to a command: whether the server carried it out.
void answerSuccess(pa_context*, int success, void* userdata) {
    auto* answered = static_cast<Answer*>(userdata);
    answered->succeeded = success != 0;
    answered->done = true;
    pa_threaded_mainloop_signal(answered->mainloop, 0);
}

// Waits, with the lock held, until the operation has been answered; a
// connection that ends also ends the operation, so the wait is bounded.
void waitFor(pa_threaded_mainloop* mainloop, pa_operation* operation, const Answer& answer) {
    // The wait gives up the lock while it sleeps, which lets the callback run. Context state
    // changes raise the same signal, so each wake-up has to check the conditions again.
    while (operation && !answer.done && pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        pa_threaded_mainloop_wait(mainloop);
    }
    // The operation is null when the command could not be sent, as on a connection that has since
    // ended; the answer then keeps its defaults.
    if (operation) pa_operation_unref(operation);
}

}  // namespace

ServerClient::ServerClient(const AudioServer& server) : mainloop_(pa_threaded_mainloop_new()) {
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "brisvale test");
    pa_context_set_state_callback(
        context_, [](pa_context*, void* mainloop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0); },
        mainloop_);
    // Taken before the loop's thread starts, so no state change can slip in between reading the
    // state and waiting for the next one.
    pa_threaded_mainloop_lock(mainloop_);
    const std::string address = server.address();
    if (pa_context_connect(context_, address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(mainloop_) < 0) {
        failure_ = pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(mainloop_);
        return;
    }
    // A server that never completes the handshake holds this wait until the
    // test's own time limit: the servers of the tests answer at once.
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) {
            connected_ = true;
            break;
        }
        if (!PA_CONTEXT_IS_GOOD(state)) {
            failure_ = pa_strerror(pa_context_errno(context_));
            break;
        }
        pa_threaded_mainloop_wait(mainloop_);
    }
    pa_threaded_mainloop_unlock(mainloop_);
}

ServerClient::~ServerClient() {
    // Stopping joins the loop's thread, so the lock must not be held here. Disconnecting can still
    // call the state callback, which signals the loop, so the loop is freed last.
    pa_threaded_mainloop_stop(mainloop_);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(mainloop_);
}

bool ServerClient::unloadModule(std::uint32_t index) { return succeeds(pa_context_unload_module, index); }

bool ServerClient::endRecordStream(std::uint32_t index) { return succeeds(pa_context_kill_source_output, index); }

bool ServerClient::succeeds(pa_operation* (*command)(pa_context*, std::uint32_t, pa_context_success_cb_t, void*),
                            std::uint32_t index) {
    if (!connected_) return false;
    Answer answer{mainloop_};
    pa_threaded_mainloop_lock(mainloop_);
    pa_operation* operation = command(context_, index, answerSuccess, &answer);
    waitFor(mainloop_, operation, answer);
    pa_threaded_mainloop_unlock(mainloop_);
    return answer.succeeded;
}

std::string ServerClient::defaultSinkName() {
    if (!connected_) return {};
    Answer answer{mainloop_};
    pa_threaded_mainloop_lock(mainloop_);
    pa_operation* operation = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* answered = static_cast<Answer*>(userdata);
            if (info && info->default_sink_name) answered->text = info->default_sink_name;
            answered->done = true;
            pa_threaded_mainloop_signal(answered->mainloop, 0);
        },
        &answer);
    waitFor(mainloop_, operation, answer);
    pa_threaded_mainloop_unlock(mainloop_);
    return answer.text;
}

void ServerClient::whenARecordStreamEnds(std::function<void()> act) {
    if (!connected_) return;
    Answer answer{mainloop_};
    pa_threaded_mainloop_lock(mainloop_);
    onRecordStreamEnd_ = std::move(act);
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* userdata) {
            auto* self = static_cast<ServerClient*>(userdata);
            // One value packs the kind of object and what happened to it: 0x23 is a source output
            // (3) removed (0x20), while 0x13, a change to one, is ignored.
            if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT ||
                (event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE) {
                return;
            }
            // Emptied before the call, so later removals find nothing to run. The action runs with
            // the loop's lock held and must not call this client's waiting methods, which take
            // that lock.
            if (auto ended = std::exchange(self->onRecordStreamEnd_, nullptr)) ended();
        },
        this);
    pa_operation* operation = pa_context_subscribe(
        context_, PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT,
        answerSuccess,
        &answer);
    waitFor(mainloop_, operation, answer);
    pa_threaded_mainloop_unlock(mainloop_);
}

}  // namespace brisvale::testing
