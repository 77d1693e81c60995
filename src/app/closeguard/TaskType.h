#pragma once

namespace korvane {

// Which kind of work a close guard stands for. Plain enum class: equality and
// hashing (qHash, std::hash) come by value.
enum class TaskType { manualEncryption = 0, autoScanning = 1 };

} // namespace korvane
