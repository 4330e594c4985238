// Fixed values shared by the module, its hosts and other plug-ins: the export
// macros, the interface ids, the result codes, the notification codes and the
// GetInfo selectors. Every value here is part of the binary contract and never
// changes within a major version.
#ifndef TDD_TYPES_H_
#define TDD_TYPES_H_

#define TDD_VERSION_MAJOR 1
#define TDD_VERSION_MINOR 2
#define TDD_VERSION_PATCH 0

#if defined(__GNUC__) || defined(__clang__)
#define TDD_EXPORT __attribute__((visibility("default")))
#define TDD_HIDDEN __attribute__((visibility("hidden")))
#else
#define TDD_EXPORT
#define TDD_HIDDEN
#endif

// Interface ids in the host's id space.
inline constexpr int kHostRegistryId = 102;       // HostRegistry, fetched from the host
inline constexpr int kNotifyFactoryId = 138;      // YKNotifyFactory, fetched from the host
inline constexpr int kTDDFactoryId = 338;         // YKTDDFactory, registered by the module
inline constexpr int kTDDWindowFacId = 339;       // YKTDDWindowFac, registered by the module
inline constexpr int kTDDWindowQueueId = 340;     // YKTDDWindowQueue, answered by a window
inline constexpr int kTDDManagerFactoryId = 341;  // YKTDDManagerFactory, answered by a window
inline constexpr int kTDDCheckpointId = 342;      // YKTDDCheckpoint, answered by a window

// Result codes of every operation that answers an int.
inline constexpr int kTddOk = 0;           // done; output arguments written
inline constexpr int kTddNotDone = -1;     // nothing done, or the thing asked for is not there
inline constexpr int kTddNotOffered = -2;  // a request outside what the object offers

// Codes a window sends to its notifier, in this order within one Add:
// one kNotifyItemAdded, one kNotifyItemExpired per expired item, one kNotifyWindowUpdated.
inline constexpr int kNotifyWindowUpdated = 4;  // Notifier::NotifyWindow
inline constexpr int kNotifyItemAdded = 7;      // Notifier::NotifyItem
inline constexpr int kNotifyItemExpired = 8;    // Notifier::NotifyItem

// YKTDDWindow::GetInfo selectors.
inline constexpr int kInfoNewestTime = 0;
inline constexpr int kInfoOldestTime = 1;
inline constexpr int kInfoWidth = 2;
inline constexpr int kInfoPeriod = 3;
inline constexpr int kInfoAggregateCount = 4;

// How long YKTDDWindow::Lock waits for an update under way on the root.
inline constexpr int kLockWaitMs = 60000;

#endif  // TDD_TYPES_H_
