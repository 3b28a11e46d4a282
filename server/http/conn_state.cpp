#include "server/http/conn_state.h"

#include "server/http/streamed_upload_file.h"

void ConnState::reset(bool remove)
{
    const bool incomplete = failed || remaining > 0;
    if (uploadFile) {
        uploadFile->close();
        uploadFile.reset();
    }
    if (remove && incomplete && !uploadPath.isEmpty())
        discardUploadFile(uploadPath);
    uploadPath.clear();
    streamInfo = StreamedBodyInfo();
    remaining = 0;
    expected = 0;
}
