#include "server/app/storage_root_move.h"

#include "server/app/tree_copy.h"
#include "server/storage/crash_leftovers.h"

void StorageRootMove::copy(const std::function<bool()>& cancelled)
{
    TreeCopyOptions options;
    // An upload's or a PUT's temporary belongs to the old root's transfer; a copy of it in the
    // new root would be noted nowhere and never swept.
    options.leaveOut = &isNotedTemporary;
    options.cancelled = cancelled;
    options.made = &made;
    filesCopied = 0;
    copyError.clear();
    copied = copyTree(oldRoot, newRoot, &filesCopied, &copyError, options);
}
