#pragma once
#include <QString>
#include <QtGlobal>

#include <memory>
#include <vector>

// Keeps a cache folder within `limitBytes`: when the plain, non-hidden files directly in
// it (subfolders are neither counted nor touched) add up to more, the oldest by
// modification time are deleted until the rest fits. An empty folder text, a limit not
// above 0 or a missing folder does nothing; a failed deletion still counts as freed.
void pruneDirToSize(const QString& folder, qint64 limitBytes);

// The same prune, run on the process-wide pool a bounded step at a time (a few hundred entries
// read or removed, then the step queues the next): a cache of tens of thousands of files holds
// up neither a start nor a pool thread for long. `KOVA_CACHE_PRUNE_STEP_MS` pauses between
// steps, for tests.
class BackgroundCachePrune {
public:
    BackgroundCachePrune() = default;
    ~BackgroundCachePrune() { stop(); }
    BackgroundCachePrune(const BackgroundCachePrune&) = delete;
    BackgroundCachePrune& operator=(const BackgroundCachePrune&) = delete;

    // Starts pruning `folder` unless a prune of it started here is still under way.
    void start(const QString& folder, qint64 limitBytes);
    // The steps still to come end without doing anything; waits for none.
    void stop();

    struct Run;

private:
    std::vector<std::shared_ptr<Run>> runs_;
};
