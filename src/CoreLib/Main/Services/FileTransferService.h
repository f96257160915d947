#pragma once

namespace quorvia {

// What the application core needs of `FileTransferManager`.
class FileTransferService {
public:
    virtual ~FileTransferService() = default;
    // Cancels every queued and running transfer and releases the transfer queues.
    virtual void tearDown() = 0;
};

}  // namespace quorvia
