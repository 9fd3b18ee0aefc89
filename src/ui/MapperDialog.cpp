/*
 * Runs the port mapper's item dialog. The constructor binds the local and remote host and port
 * controls to the item's field keys, lays them out in two rows above the shared server rows, and
 * registers the global MapperDialog. Loading an item folds its TCP and UDP switches into one
 * protocol choice, and reading the controls spreads that choice back over both switches.
 */
#include "ui/MapperDialog.h"

#include "core/LocalHosts.h"
#include "mapper/PortMapper.h"
#include "platform/Readings.h"
#include "registry/ItemTexts.h"
#include "registry/Items.h"
#include "resolver/DomainResolver.h"

TMapperDialog* MapperDialog = nullptr;

TMapperDialog::TMapperDialog(TMainForm& form)
    : ServerDialog(form, ItemKind::Mapper, "MapperDialog", {"TCP", "UDP", "Both"},
                   "Outbound connection encryption"),
      LocalHostLabel("LocalHostLabel", "Host"),
      LocalHostComboEdit("LocalHostComboEdit", {}, -1, "Listening IP address"),
      LocalPortLabel("LocalPortLabel", "Port"),
      LocalPortNumberBox("LocalPortNumberBox", 1, 65535, 1, 9000, "Listening port"),
      Remote("Remote", "Remote"),
      RemoteHostComboEdit("RemoteHostComboEdit", {}, -1, "Remote IP address or domain"),
      RemotePortLabel("RemotePortLabel", "Port"),
      RemotePortNumberBox("RemotePortNumberBox", 1, 65535, 1, 9001, "Remote port") {
    // Each key ties a field text to its control, so the shared showTexts and controlTexts move
    // these four with no code of their own.
    bind("OwnHost", &LocalHostComboEdit);
    bind("OwnPort", &LocalPortNumberBox);
    bind("MapHost", &RemoteHostComboEdit);
    bind("MapPort", &RemotePortNumberBox);
    placeHostAndPort(LocalHostComboEdit, LocalHostLabel, LocalPortNumberBox, LocalPortLabel, 88);
    placeHostAndPort(RemoteHostComboEdit, Remote, RemotePortNumberBox, RemotePortLabel, 128);
    placeServerFields();
    // Each change of the protocol choice re-runs the enabling of the controls that only TCP uses.
    ProtocolComboBox.OnChange.Connect([this] { ProtocolComboBoxChange(); });
    MapperDialog = this;
}

TMapperDialog::~TMapperDialog() {
    // The global is cleared only when it still points here, so another dialog's registration
    // survives this one's destruction.
    if (MapperDialog == this) MapperDialog = nullptr;
}

void TMapperDialog::ProtocolComboBoxChange() {
    // TCP and Both both count as TCP, so only the UDP entry turns the controls off.
    const bool tcp = ProtocolComboBox.ItemIndex() != UDP;
    for (TControl* c : std::initializer_list<TControl*>{&QueueLabel, &QueueNumberBox, &LimitLabel,
                                                        &LimitNumberBox, &WaitLabel, &WaitNumberBox,
                                                        &EncryptLabel, &EncryptComboBox})
        c->SetEnabled(tcp);
    if (!tcp) EncryptComboBox.SetItemIndex(0);
}

void TMapperDialog::FormShow() {
    LocalHostList(LocalHostComboEdit.Items, false);
    TStrings& remote = RemoteHostComboEdit.Items;
    remote.BeginUpdate();
    // The remote list starts like the local one and then gains the names of the enabled resolvers.
    // IndexOf keeps a name that is already listed from being added twice.
    LocalHostList(remote, true);
    // The lists change only on this thread.
    for (int32_t i = 0; i < FDomainList.Count(); ++i) {
        const TDomainResolver* resolver = FDomainList[i];
        if (!resolver || !resolver->IsEnable.Value()) continue;
        std::string name = resolver->Name.Value();
        if (remote.IndexOf(name) < 0) remote.Add(std::move(name));
    }
    remote.EndUpdate();
}

void TMapperDialog::NewItem(int32_t number) {
    FieldTexts texts = defaultTexts(Kind);
    texts.Name = "Mapper" + std::to_string(number);
    texts["OwnPort"] = "9000";
    texts["MapPort"] = "9001";
    texts["UDP"] = "0";  // a new mapper offers TCP alone
    showTexts(texts);
    SetFocus(NameEdit, true);
}

void TMapperDialog::showOwnFields(const FieldTexts& texts) {
    const bool tcp = readSwitch(texts["TCP"], false);
    // Both switches on gives Both, and TCP alone gives TCP. Every other case, including neither
    // switch on, gives UDP.
    ProtocolComboBox.SetItemIndex(tcp && readSwitch(texts["UDP"], false) ? Both : tcp ? TCP : UDP);
    // Called directly so that the enabled controls follow the loaded protocol.
    ProtocolComboBoxChange();
}

void TMapperDialog::readOwnFields(FieldTexts& texts) const {
    const int32_t protocol = ProtocolComboBox.ItemIndex();
    // Example: Both sets TCP and UDP on, TCP sets UDP off, and UDP sets TCP off.
    texts["TCP"] = switchText(protocol != UDP);
    texts["UDP"] = switchText(protocol != TCP);
    texts["MapHost"] = lowerCase(texts["MapHost"]);
}
