/*
 * Runs the proxy server's item dialog. The constructor binds the listening host, port, user name
 * and password controls to their field keys, lays out a host and port row and a login row above
 * the shared server rows, and registers the global ProxyDialog. Loading an item turns its three
 * protocol switches into one choice, and reading the controls turns that choice back into the
 * switches.
 */
#include "ui/ProxyDialog.h"

#include "core/LocalHosts.h"
#include "platform/Readings.h"
#include "proxy/ProxyServer.h"
#include "registry/Items.h"

TProxyDialog* ProxyDialog = nullptr;

TProxyDialog::TProxyDialog(TMainForm& form)
    : ServerDialog(form, ItemKind::Proxy, "ProxyDialog", {"SOCKS5", "SOCKS4", "SOCKS", "HTTPS"},
                   "Inbound connection encryption"),
      HostLabel("HostLabel", "Host"),
      HostComboEdit("HostComboEdit", {}, -1, "Listening IP address"),
      PortLabel("PortLabel", "Port"),
      PortNumberBox("PortNumberBox", 1, 65535, 1, 1080, "Listening port"),
      UsernameLabel("UsernameLabel", "Username"),
      UsernameEdit("UsernameEdit", "", "Authorization username or empty for none"),
      PasswordLabel("PasswordLabel", "Password"),
      PasswordEdit("PasswordEdit", "", "Authorization password or empty for none") {
    bind("Host", &HostComboEdit);
    bind("Port", &PortNumberBox);
    bind("User", &UsernameEdit);
    bind("Pass", &PasswordEdit);
    UsernameEdit.MaxLength = PasswordEdit.MaxLength = 50;
    PasswordEdit.Masked = true;
    placeHostAndPort(HostComboEdit, HostLabel, PortNumberBox, PortLabel, 88);
    // The login row sits at top 128, just below the host and port row at 88. The user name is at
    // left 8 and the password at left 96, each 80 pixels wide.
    place(UsernameEdit, {8, 128, 80, 21}, &UsernameLabel);
    place(PasswordEdit, {96, 128, 80, 21}, &PasswordLabel);
    placeServerFields();
    ProtocolComboBox.OnChange.Connect([this] { ProtocolComboBoxChange(); });
    ProxyDialog = this;
}

TProxyDialog::~TProxyDialog() {
    // The global is cleared only when it still points here, so another dialog's registration is
    // left alone.
    if (ProxyDialog == this) ProxyDialog = nullptr;
}

void TProxyDialog::ProtocolComboBoxChange() {
    // Only SOCKS4 turns the login controls off; SOCKS5, SOCKS and HTTPS keep them on.
    const bool login = ProtocolComboBox.ItemIndex() != SOCKS4;
    for (TControl* c : std::initializer_list<TControl*>{&UsernameLabel, &UsernameEdit,
                                                        &PasswordLabel, &PasswordEdit})
        c->SetEnabled(login);
}

void TProxyDialog::FormShow() { LocalHostList(HostComboEdit.Items, false); }

void TProxyDialog::NewItem(int32_t number) {
    FieldTexts texts = defaultTexts(Kind);
    texts.Name = "Proxy" + std::to_string(number);
    texts["Port"] = "1080";
    texts["Four"] = "0";  // a new proxy offers SOCKS 5 alone
    showTexts(texts);
    SetFocus(NameEdit, true);
}

void TProxyDialog::showOwnFields(const FieldTexts& texts) {
    const bool five = readSwitch(texts["Five"], false), four = readSwitch(texts["Four"], false);
    // HTTP wins over the SOCKS switches. After that, both SOCKS switches give SOCKS, Five alone
    // gives SOCKS5, and anything else, including no switch on, gives SOCKS4. Example: Five on,
    // Four on and HTTP off gives SOCKS.
    ProtocolComboBox.SetItemIndex(readSwitch(texts["HTTP"], false) ? HTTPS
                                  : five && four                   ? SOCKS
                                  : five                           ? SOCKS5
                                                                   : SOCKS4);
}

void TProxyDialog::readOwnFields(FieldTexts& texts) const {
    const int32_t protocol = ProtocolComboBox.ItemIndex();
    // SOCKS sets both Five and Four, while each other entry sets exactly one of the three
    // switches.
    texts["Five"] = switchText(protocol == SOCKS5 || protocol == SOCKS);
    texts["Four"] = switchText(protocol == SOCKS4 || protocol == SOCKS);
    texts["HTTP"] = switchText(protocol == HTTPS);
}
