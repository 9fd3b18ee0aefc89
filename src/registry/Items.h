#pragma once
// The core's item routines: validation, creation, editing, enabling, and the settings
// file. Every routine takes its values as texts, as the dialogs and the settings file hold
// them, and reports a failure through ShowError.
//
// Threads: main thread only; they read and write the item lists, the main window's grids
// and options. A routine that starts or stops an item waits for it there.

#include <cstdint>
#include <string>
#include <type_traits>

#include "core/Log.h"
#include "registry/ItemKinds.h"

// Validation: true when every test passes; the first failing test is reported. Besides
// the texts' meanings, each routine refuses a text the settings file cannot hold as given.
bool CheckProxyServer(const std::string& name, const std::string& host, const std::string& port,
                      const std::string& user, const std::string& pass);
bool CheckPortMapper(const std::string& name, const std::string& ownHost,
                     const std::string& ownPort, const std::string& remHost,
                     const std::string& remPort);
bool CheckDomainResolver(const std::string& name);
bool CheckAccessRestriction(const std::string& name, const std::string& ownHost,
                            const std::string& ownPort, const std::string& remHost,
                            const std::string& remPort);

// Creation, after the kind's check answered true for the same name, host and port texts:
// the new item's position in its list, or -1 after a reported conflict. The new item gets
// its grid row (and a monitor row), ends selected, and starts when the service runs and it
// is enabled.
int32_t NewProxyServer(const std::string& name, const std::string& host, const std::string& port,
                       const std::string& isFive, const std::string& isFour,
                       const std::string& isHTTP, const std::string& user, const std::string& pass,
                       const std::string& secure, const std::string& isEnable,
                       const std::string& queue, const std::string& limit,
                       const std::string& buffer, const std::string& wait);
// remHost: an address (becomes MapHost) or a domain resolver's name (becomes Domain).
int32_t NewPortMapper(const std::string& name, const std::string& ownHost,
                      const std::string& ownPort, const std::string& remHost,
                      const std::string& mapPort, const std::string& isTCP,
                      const std::string& isUDP, const std::string& secure,
                      const std::string& isEnable, const std::string& queue,
                      const std::string& limit, const std::string& buffer, const std::string& wait);
// name in lower case (the callers lower it).
int32_t NewDomainResolver(const std::string& name, const std::string& isFour,
                          const std::string& isEnable, const std::string& wait);
int32_t NewAccessRestriction(const std::string& AName, const std::string& AOwnHost,
                             const std::string& AOwnPort, const std::string& ARemHost,
                             const std::string& ARemPort, const std::string& AEnable,
                             const std::string& AAllow);

// Editing of the item named oldName (exactly), after the kind's check answered true: true
// when it was changed. The kind's grid must have a selected row, which is rewritten; a
// running enabled item is stopped before the change and started after it.
bool EditProxyServer(const std::string& oldName, const std::string& name, const std::string& host,
                     const std::string& port, const std::string& isFive, const std::string& isFour,
                     const std::string& isHTTP, const std::string& user, const std::string& pass,
                     const std::string& secure, const std::string& isEnable,
                     const std::string& queue, const std::string& limit, const std::string& buffer,
                     const std::string& wait);
bool EditPortMapper(const std::string& oldName, const std::string& name, const std::string& ownHost,
                    const std::string& ownPort, const std::string& remHost,
                    const std::string& mapPort, const std::string& isTCP, const std::string& isUDP,
                    const std::string& secure, const std::string& isEnable,
                    const std::string& queue, const std::string& limit, const std::string& buffer,
                    const std::string& wait);
bool EditDomainResolver(const std::string& oldName, const std::string& name,
                        const std::string& isFour, const std::string& isEnable,
                        const std::string& wait);
bool EditAccessRestriction(const std::string& oldName, const std::string& AName,
                           const std::string& AOwnHost, const std::string& AOwnPort,
                           const std::string& ARemHost, const std::string& ARemPort,
                           const std::string& AEnable, const std::string& AAllow);

// The same routines, by kind, on an item's values as texts (registry/ItemFields.h), as the
// dialogs and the settings file hold them; each routine above reads its arguments into such
// texts.
struct FieldTexts;
bool checkItem(ItemKind kind, const FieldTexts& texts);
int32_t createItem(ItemKind kind, const FieldTexts& texts);
bool changeItem(ItemKind kind, const std::string& oldName, const FieldTexts& texts);
// Whether the kind's items have a row in the traffic monitor.
bool kindMonitored(ItemKind kind);

// The check-cell toggles: each flips the cell of its grid's selected row and the item's
// switch, stops and starts the item around it while the service runs, and saves.
void EnableProxyServer();
void EnablePortMapper();
void EnableDomainResolver();
void EnableAccessRestriction();
void AllowAccessRestriction();

// The settings file "Quorvane.ini" in FAppPath.
// Reads the file once, at the main window's creation: options, position, tab and items.
// A file that exists but cannot be read raises, before anything is applied.
void LoadSettings();
// Writes the whole file anew, atomically and with mode 0600; a failure raises and leaves
// the former file as it was. This is what the core's SaveSettings calls.
void saveSettingsFile();
// Plugs saveSettingsFile into the core's SaveSettings (core/QuorBase.h). The program's
// set-up calls it once; LoadSettings does too, when nothing is plugged in yet.
void installSettings();

// Starts an item. A start that raises (a certificate or key that cannot be used) is
// reported as an escaped error would be and counts as failed: no start path lets it out.
template <class Item>
bool startItem(Item& item) {
    try {
        if constexpr (std::is_void_v<decltype(item.DoStart())>) {
            item.DoStart();
            return true;
        } else {
            return item.DoStart();
        }
    } catch (...) {
        doOnCurrentException();
        return false;
    }
}
