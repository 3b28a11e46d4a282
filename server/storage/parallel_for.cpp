/*
 * Shares out item numbers through one atomic counter, so a slow job holds up only its own thread
 * while the others take the remaining items.
 */
#include "server/storage/parallel_for.h"

#include <QThread>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

void forEachOnThreads(int items, int maxThreads, const std::function<void(int item)>& job)
{
    std::atomic<int> next{0};
    auto work = [&] {
        for (int item = next.fetch_add(1); item < items; item = next.fetch_add(1))
            job(item);
    };
    const int threads = qMin(qMin(items, maxThreads), QThread::idealThreadCount());
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            // Helpers already started stay in use; they and the caller's thread drain the same
            // counter.
            break;
        }
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();
}
