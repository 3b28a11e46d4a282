/*
 * Ends a connection's upload: an unfinished file is deleted if asked, then the upload fields are
 * cleared, while mode and failed stay for the caller.
 */
#include "server/http/conn_state.h"

#include "server/http/streamed_upload_file.h"

void ConnState::reset(bool remove)
{
    // Worked out before remaining is zeroed.
    const bool incomplete = failed || remaining > 0;
    if (uploadFile && remove && incomplete && !uploadPath.isEmpty())
        discardUploadFile(*uploadFile, uploadPath);
    else if (remove && incomplete && !uploadPath.isEmpty())
        discardUploadFile(uploadPath);
    if (uploadFile) {
        uploadFile->close();
        uploadFile.reset();
    }
    uploadPath.clear();
    streamInfo = StreamedBodyInfo();
    remaining = 0;
    expected = 0;
}
