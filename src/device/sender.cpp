#include "device/sender.h"

#include <cstdlib>

#include <pthread.h>
#include <signal.h>

#include "device/device.h"

// Global, as the record names it.
struct Sender {
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    bool pending;   // a job handed over and not yet done; guarded by lock
    bool stopping;  // close asked the thread to end; guarded by lock
    int32_t result; // the first result other than 0 not yet taken by awaitSent; guarded by lock
    DeviceRecord* record;
    fb::SendJob job;      // the job pending, with its context
    const void* context;
};

namespace fb {
namespace {

void* runJobs(void* argument) {
    Sender& sender = *static_cast<Sender*>(argument);
    pthread_mutex_lock(&sender.lock);
    for (;;) {
        while (!sender.pending && !sender.stopping) pthread_cond_wait(&sender.changed, &sender.lock);
        if (!sender.pending) break;
        SendJob job = sender.job;
        const void* context = sender.context;
        pthread_mutex_unlock(&sender.lock);
        int32_t result = job(*sender.record, context);
        pthread_mutex_lock(&sender.lock);
        if (sender.result == 0) sender.result = result;
        sender.pending = false;
        pthread_cond_broadcast(&sender.changed);
    }
    pthread_mutex_unlock(&sender.lock);
    return nullptr;
}

void awaitPendingLocked(Sender& sender) {
    while (sender.pending) pthread_cond_wait(&sender.changed, &sender.lock);
}

}  // namespace

bool sendsInUpdate() { return switchedOn(kSendInUpdateVariable) || switchedOn(kDrmSendInlineVariable); }

Sender* startSender(DeviceRecord& record) {
    auto* sender = static_cast<Sender*>(calloc(1, sizeof(Sender)));
    if (sender == nullptr) return nullptr;
    sender->record = &record;
    if (pthread_mutex_init(&sender->lock, nullptr) != 0) {
        free(sender);
        return nullptr;
    }
    if (pthread_cond_init(&sender->changed, nullptr) != 0) {
        pthread_mutex_destroy(&sender->lock);
        free(sender);
        return nullptr;
    }
    // Every signal blocked in the thread: the JVM's signals go to its own threads, never to
    // one it does not know.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    int started = pthread_create(&sender->thread, nullptr, runJobs, sender);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (started != 0) {
        pthread_cond_destroy(&sender->changed);
        pthread_mutex_destroy(&sender->lock);
        free(sender);
        return nullptr;
    }
    return sender;
}

void handOver(Sender& sender, SendJob job, const void* context) {
    pthread_mutex_lock(&sender.lock);
    awaitPendingLocked(sender);
    sender.job = job;
    sender.context = context;
    sender.pending = true;
    pthread_cond_broadcast(&sender.changed);
    pthread_mutex_unlock(&sender.lock);
}

int32_t awaitSent(Sender* sender) {
    if (sender == nullptr) return 0;
    pthread_mutex_lock(&sender->lock);
    awaitPendingLocked(*sender);
    int32_t result = sender->result;
    sender->result = 0;
    pthread_mutex_unlock(&sender->lock);
    return result;
}

void stopSender(Sender*& sender) {
    if (sender == nullptr) return;
    pthread_mutex_lock(&sender->lock);
    sender->stopping = true;
    pthread_cond_broadcast(&sender->changed);
    pthread_mutex_unlock(&sender->lock);
    pthread_join(sender->thread, nullptr);
    pthread_cond_destroy(&sender->changed);
    pthread_mutex_destroy(&sender->lock);
    free(sender);
    sender = nullptr;
}

}  // namespace fb
