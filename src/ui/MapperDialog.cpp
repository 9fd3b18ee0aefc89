#include "ui/MapperDialog.h"

#include "core/LocalHosts.h"
#include "mapper/PortMapper.h"
#include "registry/ItemTexts.h"
#include "registry/Items.h"
#include "resolver/DomainResolver.h"

TMapperDialog* MapperDialog = nullptr;

TMapperDialog::TMapperDialog(TMainForm& form)
    : TServerDialog(form, ItemKind::Mapper, "MapperDialog", {"TCP", "UDP", "Both"},
                    "Outbound connection encryption"),
      LocalHostLabel("LocalHostLabel", "Host"),
      LocalHostComboEdit("LocalHostComboEdit", {}, -1, "Listening IP address"),
      LocalPortLabel("LocalPortLabel", "Port"),
      LocalPortNumberBox("LocalPortNumberBox", 1, 65535, 1, 9000, "Listening port"),
      Remote("Remote", "Remote"),
      RemoteHostComboEdit("RemoteHostComboEdit", {}, -1, "Remote IP address or domain"),
      RemotePortLabel("RemotePortLabel", "Port"),
      RemotePortNumberBox("RemotePortNumberBox", 1, 65535, 1, 9001, "Remote port") {
    // FormCreate: both host lists three times as wide as their fields.
    place(LocalHostComboEdit, {8, 88, 112, 21}, &LocalHostLabel, 3 * 112);
    place(LocalPortNumberBox, {128, 88, 48, 21}, &LocalPortLabel);
    place(RemoteHostComboEdit, {8, 128, 112, 21}, &Remote, 3 * 112);
    place(RemotePortNumberBox, {128, 128, 48, 21}, &RemotePortLabel);
    placeServerFields();
    ProtocolComboBox.OnChange.Connect([this] { ProtocolComboBoxChange(); });
    MapperDialog = this;
}

TMapperDialog::~TMapperDialog() {
    if (MapperDialog == this) MapperDialog = nullptr;
}

void TMapperDialog::ProtocolComboBoxChange() {
    const bool tcp = ProtocolComboBox.ItemIndex() != UDP;
    for (TControl* c : std::initializer_list<TControl*>{&QueueLabel, &QueueNumberBox, &LimitLabel, &LimitNumberBox,
                                                        &WaitLabel, &WaitNumberBox, &EncryptLabel, &EncryptComboBox})
        c->SetEnabled(tcp);
    if (!tcp) EncryptComboBox.SetItemIndex(0);
}

void TMapperDialog::FormShow() {
    LocalHostList(LocalHostComboEdit.Items, false);
    TStrings& remote = RemoteHostComboEdit.Items;
    remote.BeginUpdate();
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
    NameEdit.SetText("Mapper" + std::to_string(number));
    for (TComboEdit* host : {&LocalHostComboEdit, &RemoteHostComboEdit}) {
        host->SetItemIndex(-1);
        host->SetText("");
    }
    LocalPortNumberBox.SetValue(9000);
    RemotePortNumberBox.SetValue(9001);
    setServerDefaults();
    EnableCheckBox.SetChecked(true);
    ProtocolComboBox.SetItemIndex(TCP);
    EncryptComboBox.SetItemIndex(0);
    ProtocolComboBoxChange();
    SetFocus(NameEdit, true);
}

void TMapperDialog::EditItem(int32_t index) {
    const TPortMapper& item = *FMapperList[index];
    NameEdit.SetText(item.Name.Value());
    LocalHostComboEdit.SetItemIndex(-1);
    LocalHostComboEdit.SetText(item.OwnHost.Value());
    LocalPortNumberBox.SetValue(item.OwnPort.Value());
    const std::string domain = item.Domain.Value();
    RemoteHostComboEdit.SetItemIndex(-1);
    RemoteHostComboEdit.SetText(domain.empty() ? item.MapHost.Value() : domain);
    RemotePortNumberBox.SetValue(item.MapPort.Value());
    QueueNumberBox.SetValue(item.Queue.Value());
    LimitNumberBox.SetValue(item.Limit.Value());
    BufferNumberBox.SetValue(item.Buffer.Value());
    WaitNumberBox.SetValue(item.Wait.Value());
    EnableCheckBox.SetChecked(item.IsEnable.Value());
    const bool tcp = item.IsTCP.Value();
    ProtocolComboBox.SetItemIndex(tcp && item.IsUDP.Value() ? Both : tcp ? TCP : UDP);
    EncryptComboBox.SetItemIndex(item.Secure.Value());
    ProtocolComboBoxChange();
}

bool TMapperDialog::Save() {
    const std::string name = NameEdit.Text(), ownHost = LocalHostComboEdit.Text(),
                      ownPort = text(LocalPortNumberBox), remHost = lowerCase(RemoteHostComboEdit.Text()),
                      remPort = text(RemotePortNumberBox);
    if (!CheckPortMapper(name, ownHost, ownPort, remHost, remPort)) return false;
    const int32_t protocol = ProtocolComboBox.ItemIndex();
    const std::string tcp = switchText(protocol != UDP), udp = switchText(protocol != TCP),
                      secure = std::to_string(EncryptComboBox.ItemIndex()),
                      enable = switchText(EnableCheckBox.IsChecked()), queue = text(QueueNumberBox),
                      limit = text(LimitNumberBox), buffer = text(BufferNumberBox), wait = text(WaitNumberBox);
    if (IsNew())
        return NewPortMapper(name, ownHost, ownPort, remHost, remPort, tcp, udp, secure, enable, queue, limit,
                             buffer, wait) >= 0;
    const auto oldName = selectedName();
    return oldName && EditPortMapper(*oldName, name, ownHost, ownPort, remHost, remPort, tcp, udp, secure, enable,
                                     queue, limit, buffer, wait);
}
