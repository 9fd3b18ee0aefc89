#include "ui/ProxyDialog.h"

#include "core/LocalHosts.h"
#include "proxy/ProxyServer.h"
#include "registry/Items.h"

TProxyDialog* ProxyDialog = nullptr;

TProxyDialog::TProxyDialog(TMainForm& form)
    : TServerDialog(form, ItemKind::Proxy, "ProxyDialog", {"SOCKS5", "SOCKS4", "SOCKS", "HTTPS"},
                    "Inbound connection encryption"),
      HostLabel("HostLabel", "Host"),
      HostComboEdit("HostComboEdit", {}, -1, "Listening IP address"),
      PortLabel("PortLabel", "Port"),
      PortNumberBox("PortNumberBox", 1, 65535, 1, 1080, "Listening port"),
      UsernameLabel("UsernameLabel", "Username"),
      UsernameEdit("UsernameEdit", "", "Authorization username or empty for none"),
      PasswordLabel("PasswordLabel", "Password"),
      PasswordEdit("PasswordEdit", "", "Authorization password or empty for none") {
    UsernameEdit.MaxLength = PasswordEdit.MaxLength = 50;
    PasswordEdit.Masked = true;
    // FormCreate: the host list three times as wide as its field.
    place(HostComboEdit, {8, 88, 112, 21}, &HostLabel, 3 * 112);
    place(PortNumberBox, {128, 88, 48, 21}, &PortLabel);
    place(UsernameEdit, {8, 128, 80, 21}, &UsernameLabel);
    place(PasswordEdit, {96, 128, 80, 21}, &PasswordLabel);
    placeServerFields();
    ProtocolComboBox.OnChange.Connect([this] { ProtocolComboBoxChange(); });
    ProxyDialog = this;
}

TProxyDialog::~TProxyDialog() {
    if (ProxyDialog == this) ProxyDialog = nullptr;
}

void TProxyDialog::ProtocolComboBoxChange() {
    const bool login = ProtocolComboBox.ItemIndex() != SOCKS4;
    for (TControl* c : std::initializer_list<TControl*>{&UsernameLabel, &UsernameEdit, &PasswordLabel, &PasswordEdit})
        c->SetEnabled(login);
}

void TProxyDialog::FormShow() { LocalHostList(HostComboEdit.Items, false); }

void TProxyDialog::NewItem(int32_t number) {
    NameEdit.SetText("Proxy" + std::to_string(number));
    HostComboEdit.SetItemIndex(-1);
    HostComboEdit.SetText("");
    PortNumberBox.SetValue(1080);
    UsernameEdit.SetText("");
    PasswordEdit.SetText("");
    setServerDefaults();
    EnableCheckBox.SetChecked(true);
    ProtocolComboBox.SetItemIndex(SOCKS5);
    EncryptComboBox.SetItemIndex(0);
    SetFocus(NameEdit, true);
}

void TProxyDialog::EditItem(int32_t index) {
    const TProxyServer& item = *FProxyList[index];
    NameEdit.SetText(item.Name.Value());
    HostComboEdit.SetItemIndex(-1);
    HostComboEdit.SetText(item.Host.Value());
    PortNumberBox.SetValue(item.Port.Value());
    UsernameEdit.SetText(item.User.Value());
    PasswordEdit.SetText(item.Pass.Value());
    QueueNumberBox.SetValue(item.Queue.Value());
    LimitNumberBox.SetValue(item.Limit.Value());
    BufferNumberBox.SetValue(item.Buffer.Value());
    WaitNumberBox.SetValue(item.Wait.Value());
    EnableCheckBox.SetChecked(item.IsEnable.Value());
    EncryptComboBox.SetItemIndex(item.Secure.Value());
    const bool five = item.IsFive.Value(), four = item.IsFour.Value();
    ProtocolComboBox.SetItemIndex(item.IsHTTP.Value() ? HTTPS
                                  : five && four      ? SOCKS
                                  : five              ? SOCKS5
                                                      : SOCKS4);
}

bool TProxyDialog::Save() {
    const std::string name = NameEdit.Text(), host = HostComboEdit.Text(), port = text(PortNumberBox),
                      user = UsernameEdit.Text(), pass = PasswordEdit.Text();
    if (!CheckProxyServer(name, host, port, user, pass)) return false;
    const int32_t protocol = ProtocolComboBox.ItemIndex();
    const std::string five = switchText(protocol == SOCKS5 || protocol == SOCKS),
                      four = switchText(protocol == SOCKS4 || protocol == SOCKS),
                      http = switchText(protocol == HTTPS),
                      secure = std::to_string(EncryptComboBox.ItemIndex()),
                      enable = switchText(EnableCheckBox.IsChecked()), queue = text(QueueNumberBox),
                      limit = text(LimitNumberBox), buffer = text(BufferNumberBox), wait = text(WaitNumberBox);
    if (IsNew())
        return NewProxyServer(name, host, port, five, four, http, user, pass, secure, enable, queue, limit, buffer,
                              wait) >= 0;
    const auto oldName = selectedName();
    return oldName && EditProxyServer(*oldName, name, host, port, five, four, http, user, pass, secure, enable,
                                      queue, limit, buffer, wait);
}
