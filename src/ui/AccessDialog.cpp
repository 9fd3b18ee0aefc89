/*
 * Builds the access restriction dialog. It places the host, port and action fields, binds the four
 * host and port boxes to the kind's field keys, and registers itself in AccessDialog. On each show
 * it refills the four suggestion lists from local host entries, the rules, proxy servers, port
 * mappers and enabled domain resolvers, keeping each value once. The Allow switch is not bound: it
 * is carried by ActionComboBox through showOwnFields and readOwnFields.
 */
#include "ui/AccessDialog.h"

#include "access/AccessRestriction.h"
#include "core/LocalHosts.h"
#include "mapper/PortMapper.h"
#include "proxy/ProxyServer.h"
#include "registry/Items.h"
#include "resolver/DomainResolver.h"

// Null while no access dialog exists; dialogOf throws when it finds it null.
TAccessDialog* AccessDialog = nullptr;

TAccessDialog::TAccessDialog(TMainForm& form)
    : ItemDialog(form, ItemKind::Access, "AccessDialog", 225, 30),
      LocalHostLabel("LocalHostLabel", "Host"),
      LocalHostComboEdit("LocalHostComboEdit", {}, -1, "Listening IP address or zero for any"),
      LocalPortLabel("LocalPortLabel", "Port"),
      LocalPortComboEdit("LocalPortComboEdit", {}, -1, "Listening port or zero for any"),
      Remote("Remote", "Remote"),
      RemoteHostComboEdit("RemoteHostComboEdit", {}, -1,
                          "Remote IP address, domain or zero for any"),
      RemotePortLabel("RemotePortLabel", "Port"),
      RemotePortComboEdit("RemotePortComboEdit", {}, -1, "Remote port or zero for any"),
      ActionLabel("ActionLabel", "Action"),
      ActionComboBox("ActionComboBox", {"Allow", "Deny"}, Allow) {
    // bind throws logic_error for a key the access kind's table lacks, so these keys must stay in
    // that table.
    bind("OwnHost", &LocalHostComboEdit);
    bind("OwnPort", &LocalPortComboEdit);
    bind("RemHost", &RemoteHostComboEdit);
    bind("RemPort", &RemotePortComboEdit);
    // These texts match the ones NewItem sets.
    LocalPortComboEdit.SetText("1080");
    RemotePortComboEdit.SetText("0");
    // Labels.front() is NameLabel, because the base placed EnableCheckBox with no label and then
    // NameEdit with one. place sets that label at 48 - 16 = 32, and this moves it to 33.
    Labels.front().Bounds.Top = 33;  // the name's label sits a pixel lower here
    // FormCreate: both host lists three times as wide as their boxes.
    place(LocalHostComboEdit, {8, 88, 104, 21}, &LocalHostLabel, 3 * 104);
    place(LocalPortComboEdit, {120, 88, 56, 21}, &LocalPortLabel);
    place(RemoteHostComboEdit, {8, 128, 104, 21}, &Remote, 3 * 104);
    place(RemotePortComboEdit, {120, 128, 56, 21}, &RemotePortLabel);
    place(ActionComboBox, {8, 168, 168, 21}, &ActionLabel);
    // The buttons sit at top 196, below the action box at 168 + 21 = 189, inside the client height
    // of 225.
    placeButtons(196);
    AccessDialog = this;
}

TAccessDialog::~TAccessDialog() {
    // The pointer is cleared only when it still names this dialog.
    if (AccessDialog == this) AccessDialog = nullptr;
}

void TAccessDialog::FormShow() {
    TStrings &ownHosts = LocalHostComboEdit.Items, &ownPorts = LocalPortComboEdit.Items,
             &remHosts = RemoteHostComboEdit.Items, &remPorts = RemotePortComboEdit.Items;
    // Each list gets one BeginUpdate here, matched by the EndUpdate loop at the end.
    for (TStrings* list : {&ownHosts, &ownPorts, &remHosts, &remPorts}) list->BeginUpdate();
    LocalHostList(ownHosts, false);
    LocalHostList(remHosts, false);
    // Both port lists restart with "0" alone, the value for any port.
    for (TStrings* ports : {&ownPorts, &remPorts}) ports->Assign({"0"});
    auto add = [](TStrings& list, std::string value) {
        // The exact-text check keeps each value once, in the order it was first met. With two
        // rules on port 1080, "1080" is added only once.
        if (list.IndexOf(value) < 0) list.Add(std::move(value));
    };
    auto port = [](const TIdThreadSafeInteger& p) { return std::to_string(p.Value()); };
    // The lists change only on this thread, where the rules are read too: every rule is
    // read as a whole.
    for (int32_t i = 0; i < FAccessList.Count(); ++i)
        if (const TAccessRestriction* rule = FAccessList[i]) {
            add(ownHosts, rule->OwnHost.Value());
            add(ownPorts, port(rule->OwnPort));
            add(remHosts, rule->RemHost.Value());
            add(remPorts, port(rule->RemPort));
        }
    for (int32_t i = 0; i < FProxyList.Count(); ++i)
        if (const TProxyServer* proxy = FProxyList[i]) {
            add(ownHosts, proxy->Host.Value());
            add(ownPorts, port(proxy->Port));
        }
    for (int32_t i = 0; i < FMapperList.Count(); ++i)
        if (const TPortMapper* mapper = FMapperList[i]) {
            add(ownHosts, mapper->OwnHost.Value());
            add(ownPorts, port(mapper->OwnPort));
            const std::string domain = mapper->Domain.Value();
            // A mapper's domain, when set, is offered instead of its MapHost.
            add(remHosts, domain.empty() ? mapper->MapHost.Value() : domain);
            add(remPorts, port(mapper->MapPort));
        }
    // Disabled resolvers are not offered.
    for (int32_t i = 0; i < FDomainList.Count(); ++i)
        if (const TDomainResolver* resolver = FDomainList[i];
            resolver && resolver->IsEnable.Value())
            add(remHosts, resolver->Name.Value());
    for (TStrings* list : {&ownHosts, &ownPorts, &remHosts, &remPorts}) list->EndUpdate();
}

void TAccessDialog::NewItem(int32_t number) {
    FieldTexts texts = defaultTexts(Kind);
    // number is the grid's row count plus one, so with three rules present the name becomes
    // "Access4".
    texts.Name = "Access" + std::to_string(number);
    texts["OwnPort"] = "1080";
    texts["RemPort"] = "0";
    showTexts(texts);
    SetFocus(NameEdit, true);
}

void TAccessDialog::showOwnFields(const FieldTexts& texts) {
    // A missing or unreadable Allow text reads as false and selects Deny.
    ActionComboBox.SetItemIndex(readSwitch(texts["Allow"], false) ? Allow : Deny);
}

void TAccessDialog::readOwnFields(FieldTexts& texts) const {
    // Any index other than Allow saves as a denying rule.
    texts["Allow"] = switchText(ActionComboBox.ItemIndex() == Allow);
}
