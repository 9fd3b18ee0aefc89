/*
 * Drives the four item dialogs (proxy server, port mapper, domain resolver, access restriction)
 * through the main form's buttons and grids. It checks their layout, the defaults New puts in, the
 * stored values Edit shows, how protocol choices switch fields on and off, and what Save hands to
 * the core lists and grids. Each test opens a dialog from the form and sets fields with the calls
 * a user's actions make (Type, Choose, Click), then checks the dialog, the core lists and the
 * form's grids. takeErrors and settingsWritten are read as what happened since the previous read,
 * so tests read them after each step to keep one step's effects apart from the next.
 */
#include <gtest/gtest.h>

#include "access/AccessRestriction.h"
#include "mapper/PortMapper.h"
#include "proxy/ProxyServer.h"
#include "resolver/DomainResolver.h"
#include "ui/UiFixture.h"

namespace {

using Strings = std::vector<std::string>;

// Collects each control's Enabled state in the order given, so one EXPECT_EQ compares a whole
// group of labels and fields against a vector such as {false, false, false, false}.
std::vector<bool> enabled(std::initializer_list<const TControl*> controls) {
    std::vector<bool> out;
    for (const TControl* c : controls) out.push_back(c->Enabled());
    return out;
}

}  // namespace

// gtest builds a new fixture for each test, so every test starts from the form and dialogs as
// UiFixture constructs them.
class DialogTest : public UiFixture {};

// Checks all four dialogs from one table: the shared client width of 184, each dialog's height and
// name length limit, and the tab order, which is the order of the dialog's Fields placements.
TEST_F(DialogTest, DialogsAreLaidOutWithTheirLimits) {
    // Holds a reference to the fixture's dialog, so the checks read the live dialog objects rather
    // than copies.
    struct Case {
        ItemDialog& dialog;
        int32_t height, nameLimit;
        Strings tabOrder;
    } cases[] = {
        {dialogs->Proxy,
         305,
         30,
         {"EnableCheckBox", "NameEdit", "HostComboEdit", "PortNumberBox", "UsernameEdit",
          "PasswordEdit", "QueueNumberBox", "WaitNumberBox", "BufferNumberBox", "LimitNumberBox",
          "ProtocolComboBox", "EncryptComboBox", "SaveButton", "CloseButton"}},
        {dialogs->Mapper,
         305,
         30,
         {"EnableCheckBox", "NameEdit", "LocalHostComboEdit", "LocalPortNumberBox",
          "RemoteHostComboEdit", "RemotePortNumberBox", "QueueNumberBox", "WaitNumberBox",
          "BufferNumberBox", "LimitNumberBox", "ProtocolComboBox", "EncryptComboBox", "SaveButton",
          "CloseButton"}},
        {dialogs->Domain,
         146,
         80,
         {"EnableCheckBox", "NameEdit", "ProtocolComboBox", "WaitNumberBox", "SaveButton",
          "CloseButton"}},
        {dialogs->Access,
         225,
         30,
         {"EnableCheckBox", "NameEdit", "LocalHostComboEdit", "LocalPortComboEdit",
          "RemoteHostComboEdit", "RemotePortComboEdit", "ActionComboBox", "SaveButton",
          "CloseButton"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialog.Name);
        EXPECT_EQ(c.dialog.ClientWidth, 184);
        EXPECT_EQ(c.dialog.ClientHeight, c.height);
        EXPECT_EQ(c.dialog.NameEdit.MaxLength, c.nameLimit);
        Strings order;
        for (const Placement& p : c.dialog.Fields) {
            order.push_back(p.Control->Name);
            // Every field lies inside the client area.
            EXPECT_LE(p.Bounds.Left + p.Bounds.Width, c.dialog.ClientWidth - 8) << p.Control->Name;
            EXPECT_LE(p.Bounds.Top + p.Bounds.Height, c.dialog.ClientHeight) << p.Control->Name;
        }
        // The order must match exactly, so adding or moving a field in a dialog means updating its
        // list in the table above.
        EXPECT_EQ(order, c.tabOrder);
        // Dialogs start hidden; only a form command shows them.
        EXPECT_FALSE(c.dialog.Visible());
    }
    TProxyDialog& p = dialogs->Proxy;
    // User name and password take up to 50 characters, more than the proxy name's 30.
    EXPECT_EQ(p.UsernameEdit.MaxLength, 50);
    EXPECT_EQ(p.PasswordEdit.MaxLength, 50);
    EXPECT_TRUE(p.PasswordEdit.Masked);
    // Each number box's range, step, starting value and hint; Value() here is what the box holds
    // before any New, such as 1080 for the proxy port.
    struct Box {
        const TNumberBox& box;
        int32_t min, max, step, value;
        std::string hint;
    } boxes[] = {
        {p.PortNumberBox, 1, 65535, 1, 1080, "Listening port"},
        {p.QueueNumberBox, 1, 1000, 5, 15, "Listening queue limit"},
        {p.WaitNumberBox, 1, 120, 5, 5, "Socket timeout in seconds"},
        {p.BufferNumberBox, 16, 16384, 16, 64, "Write buffer size in KB"},
        {p.LimitNumberBox, 0, 1000, 5, 0, "Concurrent connections limit"},
        {dialogs->Mapper.LocalPortNumberBox, 1, 65535, 1, 9000, "Listening port"},
        {dialogs->Mapper.RemotePortNumberBox, 1, 65535, 1, 9001, "Remote port"},
        {dialogs->Domain.WaitNumberBox, 1, 120, 5, 5, "Socket timeout in seconds"},
    };
    for (const Box& b : boxes) {
        SCOPED_TRACE(b.box.Name);
        // Comparing tuples reports all four numbers on a mismatch rather than stopping at the
        // first.
        EXPECT_EQ(std::make_tuple(b.box.Min, b.box.Max, b.box.Step, b.box.Value()),
                  std::make_tuple(b.min, b.max, b.step, b.value));
        EXPECT_EQ(b.box.Hint, b.hint);
    }
    // The host lists are three times as wide as their fields.
    EXPECT_EQ(p.Fields[2].ListWidth, 3 * p.Fields[2].Bounds.Width);
    // Fields[4] is RemoteHostComboEdit by the access tab order; here the width is checked as an
    // absolute number.
    EXPECT_EQ(dialogs->Access.Fields[4].ListWidth, 312);
    EXPECT_EQ(dialogs->Mapper.EncryptComboBox.Hint, "Outbound connection encryption");
    // Index 0 is None and indices 1 to 4 are the TLS versions in order, so Choose(4) later means
    // TLS 1.3 and is stored as Secure 4.
    EXPECT_EQ(p.EncryptComboBox.Items.Items(),
              (Strings{"None", "TLS 1.0", "TLS 1.1", "TLS 1.2", "TLS 1.3"}));
}

// The proposed names checked here and in the failed-save test fit the kind's word plus one more
// than the number of items of that kind: with Proxy1 and Other stored the proposal is Proxy3,
// though Proxy2 is free.
TEST_F(DialogTest, NewOpensWithTheProposedNameAndDefaultsAndLocksTheMainWindow) {
    newProxy("Proxy1", "1081");
    newProxy("Other", "1082");
    TProxyDialog& p = dialogs->Proxy;
    // Leaves stale values in the dialog from an earlier use, so the checks below prove New
    // replaces each of them.
    p.NameEdit.SetText("stale");
    p.HostComboEdit.SetText("10.0.0.1");
    p.ProtocolComboBox.SetItemIndex(TProxyDialog::SOCKS4);
    p.QueueNumberBox.SetValue(900);
    form->NewProxyButton.Click();
    EXPECT_TRUE(p.Visible());
    // The main window stays locked while an item dialog is open; Close and a successful Save free
    // it again.
    EXPECT_TRUE(mainLocked());
    EXPECT_EQ(p.Caption(), "New proxy server");
    EXPECT_EQ(p.NameEdit.Text(), "Proxy3");
    EXPECT_EQ(p.ActiveControl(), &p.NameEdit);
    // The name text is selected, so the first keystroke replaces the proposal.
    EXPECT_TRUE(p.SelectAll());
    EXPECT_EQ(p.HostComboEdit.Text(), "");
    // The host list is filled but nothing in it is chosen, so the field starts empty.
    EXPECT_EQ(p.HostComboEdit.ItemIndex(), -1);
    EXPECT_EQ(p.HostComboEdit.Items.Items(),
              (Strings{"0.0.0.0", "127.0.0.1", "192.168.7.5", "::", "::1", "fe80::7"}));
    EXPECT_EQ(
        std::make_tuple(p.PortNumberBox.Value(), p.QueueNumberBox.Value(), p.LimitNumberBox.Value(),
                        p.BufferNumberBox.Value(), p.WaitNumberBox.Value()),
        std::make_tuple(1080, 15, 0, 64, 5));
    EXPECT_EQ(p.ProtocolComboBox.Text(), "SOCKS5");
    // SOCKS4 was set above and disables the login fields; the user name being enabled shows New's
    // switch back to SOCKS5 ran the protocol handler.
    EXPECT_TRUE(p.UsernameEdit.Enabled());  // the handler ran for the new choice

    TMapperDialog& m = dialogs->Mapper;
    // Sets UDP before New so that the TCP text and the enabled queue box below prove New resets
    // the protocol and its handler reruns.
    m.ProtocolComboBox.SetItemIndex(TMapperDialog::UDP);
    p.Close();
    EXPECT_TRUE(mainFree());
    form->MapperStringGrid.HeaderClick(2);  // a header click is New too
    EXPECT_EQ(m.Caption(), "New port mapper");
    EXPECT_EQ(m.NameEdit.Text(), "Mapper1");
    EXPECT_EQ(std::make_tuple(m.LocalPortNumberBox.Value(), m.RemotePortNumberBox.Value()),
              std::make_tuple(9000, 9001));
    EXPECT_EQ(m.ProtocolComboBox.Text(), "TCP");
    EXPECT_TRUE(m.QueueNumberBox.Enabled());
    m.Close();

    TDomainDialog& d = dialogs->Domain;
    d.NameEdit.SetText("left.over");
    form->DomainStringGrid.DblClick();  // off the cells
    EXPECT_EQ(d.Caption(), "New domain resolver");
    // Unlike the other kinds, a new resolver gets no proposed name.
    EXPECT_EQ(d.NameEdit.Text(), "");
    EXPECT_EQ(d.ActiveControl(), &d.NameEdit);
    EXPECT_EQ(d.ProtocolComboBox.Text(), "IPv4");
    d.Close();

    newAccess("Access1");
    TAccessDialog& a = dialogs->Access;
    form->NewAccessButton.Click();
    EXPECT_EQ(a.Caption(), "New access restriction");
    EXPECT_EQ(a.NameEdit.Text(), "Access2");
    // An access rule starts with local port 1080 and remote port 0, with both hosts left empty.
    EXPECT_EQ(std::make_tuple(a.LocalHostComboEdit.Text(), a.LocalPortComboEdit.Text(),
                              a.RemoteHostComboEdit.Text(), a.RemotePortComboEdit.Text()),
              std::make_tuple("", "1080", "", "0"));
    EXPECT_EQ(a.ActionComboBox.Text(), "Allow");
    EXPECT_TRUE(a.EnableCheckBox.IsChecked());
}

TEST_F(DialogTest, EditFillsTheStoredSettings) {
    // A negative result from a core create call is treated as failure, which stops the test here.
    ASSERT_GE(NewProxyServer("Socks4", "0.0.0.0", "01081", "0", "1", "0", "joe", "pw", "3", "0",
                             "20", "7", "128", "9"),
              0);
    // Double-clicking a cell of row 0 opens that row's item for editing.
    form->ProxyStringGrid.CellDblClick(0, 0);
    TProxyDialog& p = dialogs->Proxy;
    EXPECT_EQ(p.Caption(), "Edit proxy server");
    EXPECT_EQ(std::make_tuple(p.NameEdit.Text(), p.HostComboEdit.Text(), p.UsernameEdit.Text(),
                              p.PasswordEdit.Text()),
              std::make_tuple("Socks4", "0.0.0.0", "joe", "pw"));
    EXPECT_EQ(p.PortNumberBox.Value(), 1081);  // the stored number, not the grid's text
    EXPECT_EQ(std::make_tuple(p.QueueNumberBox.Value(), p.LimitNumberBox.Value(),
                              p.BufferNumberBox.Value(), p.WaitNumberBox.Value()),
              std::make_tuple(20, 7, 128, 9));
    EXPECT_FALSE(p.EnableCheckBox.IsChecked());
    EXPECT_EQ(p.EncryptComboBox.Text(), "TLS 1.2");
    EXPECT_EQ(p.ProtocolComboBox.Text(), "SOCKS4");
    // SOCKS4 takes no login, so both labels and both fields are disabled on Edit as well as on a
    // protocol change.
    EXPECT_EQ(enabled({&p.UsernameLabel, &p.UsernameEdit, &p.PasswordLabel, &p.PasswordEdit}),
              (std::vector<bool>{false, false, false, false}));
    p.Close();

    newDomain("dns.example");
    ASSERT_GE(NewPortMapper("Udp", "127.0.0.1", "9100", "dns.example", "53", "0", "1", "4", "1",
                            "15", "0", "64", "5"),
              0);
    form->EditMapperButton.Click();
    TMapperDialog& m = dialogs->Mapper;
    // The mapper was created with a resolver's name as its remote host, and Edit shows that name.
    EXPECT_EQ(m.RemoteHostComboEdit.Text(), "dns.example");  // the resolver's name, not its address
    EXPECT_EQ(m.ProtocolComboBox.Text(), "UDP");
    EXPECT_EQ(m.EncryptComboBox.Text(), "None");
    // UDP turns off the queue, limit, timeout and encryption boxes; only the buffer size still
    // applies.
    EXPECT_EQ(enabled({&m.QueueNumberBox, &m.LimitNumberBox, &m.WaitNumberBox, &m.EncryptComboBox,
                       &m.BufferNumberBox}),
              (std::vector<bool>{false, false, false, false, true}));
    m.Close();

    ASSERT_GE(NewDomainResolver("six.example", "0", "1", "30"), 0);
    form->EditDomainButton.Click();
    TDomainDialog& d = dialogs->Domain;
    EXPECT_EQ(d.NameEdit.Text(), "six.example");
    EXPECT_EQ(d.ActiveControl(), &d.NameEdit);
    EXPECT_TRUE(d.SelectAll());
    EXPECT_EQ(d.ProtocolComboBox.Text(), "IPv6");
    EXPECT_EQ(d.WaitNumberBox.Value(), 30);
    d.Close();

    ASSERT_GE(NewAccessRestriction("Deny", "127.0.0.1", "080", "dns.example", "0", "1", "0"), 0);
    form->EditAccessButton.Click();
    TAccessDialog& a = dialogs->Access;
    EXPECT_EQ(std::make_tuple(a.LocalHostComboEdit.Text(), a.LocalPortComboEdit.Text(),
                              a.RemoteHostComboEdit.Text(), a.RemotePortComboEdit.Text()),
              std::make_tuple("127.0.0.1", "80", "dns.example", "0"));
    EXPECT_EQ(a.LocalHostComboEdit.ItemIndex(), -1);
    EXPECT_EQ(a.ActionComboBox.Text(), "Deny");
}

// Runs through the protocols, coming back to SOCKS4, so each switch between login and no login is
// checked in both directions; the typed user name must survive being disabled.
TEST_F(DialogTest, ProtocolHandlersSwitchTheirFields) {
    TProxyDialog& p = dialogs->Proxy;
    form->NewProxyButton.Click();
    p.UsernameEdit.Type("user");
    for (int32_t protocol : {TProxyDialog::SOCKS4, TProxyDialog::SOCKS, TProxyDialog::HTTPS,
                             TProxyDialog::SOCKS4, TProxyDialog::SOCKS5}) {
        p.ProtocolComboBox.Choose(protocol);
        // SOCKS4 is the only proxy protocol without a login.
        const bool login = protocol != TProxyDialog::SOCKS4;
        EXPECT_EQ(enabled({&p.UsernameLabel, &p.UsernameEdit, &p.PasswordLabel, &p.PasswordEdit}),
                  std::vector<bool>(4, login))
            << protocol;
        EXPECT_EQ(p.UsernameEdit.Text(), "user");
    }
    p.Close();

    TMapperDialog& m = dialogs->Mapper;
    form->NewMapperButton.Click();
    // Chooses an encryption first so the checks below show UDP resets it to index 0 and switching
    // back to TCP does not restore it.
    m.EncryptComboBox.Choose(3);
    m.ProtocolComboBox.Choose(TMapperDialog::UDP);
    const std::initializer_list<const TControl*> udpOff = {
        &m.QueueLabel, &m.QueueNumberBox, &m.LimitLabel,   &m.LimitNumberBox,
        &m.WaitLabel,  &m.WaitNumberBox,  &m.EncryptLabel, &m.EncryptComboBox};
    EXPECT_EQ(enabled(udpOff), std::vector<bool>(8, false));
    EXPECT_EQ(m.EncryptComboBox.ItemIndex(), 0);
    EXPECT_TRUE(m.BufferNumberBox.Enabled());
    m.ProtocolComboBox.Choose(TMapperDialog::TCP);
    EXPECT_EQ(enabled(udpOff), std::vector<bool>(8, true));
    EXPECT_EQ(m.EncryptComboBox.Text(), "None");
}

TEST_F(DialogTest, SavePassesTheDialogsTextsToTheCore) {
    TProxyDialog& p = dialogs->Proxy;
    form->NewProxyButton.Click();
    p.NameEdit.Type("Web");
    p.HostComboEdit.Type("127.0.0.1");
    p.PortNumberBox.Type("3128");  // Save commits what the boxes hold as typed
    p.ProtocolComboBox.Choose(TProxyDialog::HTTPS);
    p.EncryptComboBox.Choose(4);
    p.UsernameEdit.Type("u");
    p.PasswordEdit.Type("secret");
    p.EnableCheckBox.SetChecked(false);
    // Typed with a leading zero; the core stores the number 32.
    p.BufferNumberBox.Type("032");
    p.SaveButton.Click();
    // An empty list means Save reported nothing.
    EXPECT_EQ(takeErrors(), Strings{});
    EXPECT_FALSE(p.Visible());
    EXPECT_TRUE(mainFree());
    EXPECT_TRUE(settingsWritten());
    ASSERT_EQ(FProxyList.Count(), 1);
    const TProxyServer& proxy = *FProxyList[0];
    // Choosing HTTPS sets IsHTTP alone among the protocol flags.
    EXPECT_EQ(std::make_tuple(proxy.IsFive.Value(), proxy.IsFour.Value(), proxy.IsHTTP.Value(),
                              proxy.IsEnable.Value()),
              std::make_tuple(false, false, true, false));
    EXPECT_EQ(std::make_tuple(proxy.Secure.Value(), proxy.Port.Value(), proxy.Buffer.Value()),
              std::make_tuple(4, 3128, 32));
    EXPECT_EQ(std::make_tuple(proxy.User.Value(), proxy.Pass.Value()),
              std::make_tuple("u", "secret"));
    // The grid row holds name, host, port, protocol and the enable flag as Y or N.
    EXPECT_EQ(row(form->ProxyStringGrid, 0), (Strings{"Web", "127.0.0.1", "3128", "HTTPS", "N"}));

    TMapperDialog& m = dialogs->Mapper;
    form->NewMapperButton.Click();
    m.NameEdit.Type("CaseKept");
    m.LocalHostComboEdit.Type("127.0.0.1");
    m.RemoteHostComboEdit.Type("My.Resolver");
    m.ProtocolComboBox.Choose(TMapperDialog::Both);
    m.SaveButton.Click();
    ASSERT_EQ(FMapperList.Count(), 1);
    // The mapper's name keeps its case while the remote host naming a resolver is stored
    // lowercased.
    EXPECT_EQ(std::make_tuple(FMapperList[0]->Name.Value(), FMapperList[0]->Domain.Value()),
              std::make_tuple("CaseKept", "my.resolver"));
    EXPECT_TRUE(FMapperList[0]->IsTCP.Value() && FMapperList[0]->IsUDP.Value());
    // 9001 is the remote port New proposed, saved untouched.
    EXPECT_EQ(FMapperList[0]->MapPort.Value(), 9001);

    TDomainDialog& d = dialogs->Domain;
    form->NewDomainButton.Click();
    d.NameEdit.Type("Host.Example.ORG");
    d.ProtocolComboBox.Choose(TDomainDialog::IPv6);
    d.SaveButton.Click();
    ASSERT_EQ(FDomainList.Count(), 1);
    // The resolver name is lowercased in the grid too; IPv6 shows in the protocol column.
    EXPECT_EQ(row(form->DomainStringGrid, 0), (Strings{"host.example.org", "-", "IPv6", "Y"}));

    TAccessDialog& a = dialogs->Access;
    form->NewAccessButton.Click();
    a.LocalHostComboEdit.Type("0.0.0.0");
    a.RemoteHostComboEdit.Type("Host.Example.ORG");  // passed as typed
    a.RemotePortComboEdit.Type("0443");
    a.ActionComboBox.Choose(TAccessDialog::Deny);
    a.SaveButton.Click();
    ASSERT_EQ(FAccessList.Count(), 1);
    EXPECT_EQ(row(form->AccessStringGrid, 0),
              (Strings{"Access1", "0.0.0.0", "1080", "Host.Example.ORG", "0443", "N", "Y"}));
    EXPECT_EQ(takeErrors(), Strings{});
}

// Each failed Save must leave the dialog open with the user's input, keep the main window locked
// and write nothing; Close afterwards must apply nothing.
TEST_F(DialogTest, AFailedSaveKeepsTheDialogOpenAndCloseAppliesNothing) {
    newProxy("Proxy1", "1081");
    newProxy("Proxy2", "1082");
    newProxy("Proxy3", "1083");
    form->ProxyStringGrid.SetSelected(1);
    form->DeleteProxyButton.Click();
    // Reading the flag here clears what the delete wrote, so the check at the end sees only the
    // dialog's effects.
    ASSERT_TRUE(settingsWritten());
    TProxyDialog& p = dialogs->Proxy;
    form->NewProxyButton.Click();
    // Two proxies remain, so New proposes Proxy3 again although a Proxy3 is still stored, which
    // makes the first Save fail on the name.
    ASSERT_EQ(p.NameEdit.Text(), "Proxy3");
    p.HostComboEdit.Type("127.0.0.1");
    p.PortNumberBox.SetValue(1090);
    p.SaveButton.Click();
    EXPECT_EQ(takeErrors(), Strings{"Specified name conflicts with existing proxy server: Proxy3"});
    p.HostComboEdit.Type("not an address");
    p.NameEdit.Type("Fresh");
    p.SaveButton.Click();
    EXPECT_EQ(takeErrors(), Strings{"Invalid proxy server IP address specified: not an address"});
    p.HostComboEdit.Type("127.0.0.1");
    p.UsernameEdit.Type("user\nname");  // a line break would end the settings file's line
    p.SaveButton.Click();
    EXPECT_EQ(takeErrors(), Strings{"Invalid proxy server user name specified"});
    EXPECT_TRUE(p.Visible());
    EXPECT_TRUE(mainLocked());
    EXPECT_EQ(p.NameEdit.Text(), "Fresh");  // as the user left it
    // Closing after the failed saves adds no item and writes no settings.
    p.CloseButton.Click();
    EXPECT_TRUE(mainFree());
    EXPECT_EQ(FProxyList.Count(), 2);
    EXPECT_FALSE(settingsWritten());

    // A second Save behind a successful one finds the dialog closed.
    form->NewProxyButton.Click();
    p.NameEdit.Type("Proxy9");
    p.HostComboEdit.Type("127.0.0.1");
    p.PortNumberBox.SetValue(1090);
    p.SaveButton.Click();
    // Calls the handler directly, past the hidden button; with the dialog already closed it adds
    // nothing, so the count rises by one, not two.
    p.SaveButtonClick();
    EXPECT_EQ(takeErrors(), Strings{});
    EXPECT_EQ(FProxyList.Count(), 3);
}

TEST_F(DialogTest, EditSaveChangesTheSelectedRowsItem) {
    newDomain("a.example");
    newDomain("b.example");
    form->DomainStringGrid.SetSelected(0);
    form->EditDomainButton.Click();
    TDomainDialog& d = dialogs->Domain;
    // The edited name replaces row 0 in place, lowercased, and the other row keeps its position.
    d.NameEdit.Type("A2.example");
    d.SaveButton.Click();
    EXPECT_EQ(takeErrors(), Strings{});
    EXPECT_EQ(column(form->DomainStringGrid, 0), (Strings{"a2.example", "b.example"}));
    EXPECT_TRUE(settingsWritten());

    // Unchanged, Save applies the same values again; a lost selection is reported.
    form->EditDomainButton.Click();
    // Saving unchanged values still closes the dialog and writes the settings.
    d.SaveButton.Click();
    EXPECT_FALSE(d.Visible());
    EXPECT_TRUE(settingsWritten());
    form->EditDomainButton.Click();
    // Clears the selection while the dialog is open; Save looks at the selection when it runs, not
    // when the dialog opened.
    form->DomainStringGrid.SetSelected(-1);
    d.SaveButton.Click();
    EXPECT_EQ(takeErrors(), Strings{"This action requires selected domain resolver"});
    EXPECT_TRUE(d.Visible());
    EXPECT_TRUE(mainLocked());
    EXPECT_FALSE(settingsWritten());
}

// Checks what the host and port lists offer: the machine's addresses plus hosts and ports that
// stored items use, each once.
TEST_F(DialogTest, HostListsOfferTheMachineAndTheItemsInUse) {
    newDomain("on.example");
    newDomain("off.example", false);
    newProxy("P", "1081", "0.0.0.0");
    newMapper("M", "9000", "on.example");
    newMapper("M2", "9002", "10.1.1.1");
    ASSERT_GE(NewAccessRestriction("R1", "127.0.0.1", "1081", "192.168.7.5", "22", "1", "1"), 0);
    ASSERT_GE(NewAccessRestriction("R2", "10.9.9.9", "0", "on.example", "22", "0", "0"), 0);

    form->NewMapperButton.Click();
    EXPECT_EQ(dialogs->Mapper.RemoteHostComboEdit.Items.Items(),
              (Strings{"127.0.0.1", "192.168.7.5", "::1", "fe80::7", "on.example"}));
    dialogs->Mapper.Close();

    TAccessDialog& a = dialogs->Access;
    a.LocalPortComboEdit.SetText("typed");
    a.Show();
    // Show refills the lists but leaves the text already in the fields.
    EXPECT_EQ(a.LocalPortComboEdit.Text(), "typed");  // the lists only
    const Strings machine = {"0.0.0.0", "127.0.0.1", "192.168.7.5", "::", "::1", "fe80::7"};
    auto plus = [&machine](Strings more) {
        Strings all = machine;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    EXPECT_EQ(a.LocalHostComboEdit.Items.Items(), plus({"10.9.9.9"}));
    // Ports from the rules and from the proxy and mappers, each value once: 1081 is used by both
    // the proxy and R1.
    EXPECT_EQ(a.LocalPortComboEdit.Items.Items(), (Strings{"0", "1081", "9000", "9002"}));
    EXPECT_EQ(a.RemoteHostComboEdit.Items.Items(), plus({"on.example", "10.1.1.1"}));
    // 22 appears once although both rules use it.
    EXPECT_EQ(a.RemotePortComboEdit.Items.Items(), (Strings{"0", "22", "9"}));
}
