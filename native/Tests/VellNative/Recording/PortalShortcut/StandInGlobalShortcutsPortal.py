#!/usr/bin/python3
# A stand-in for the desktop portal's GlobalShortcuts and host Registry, as a portal from 1.20 on
# behaves: without a registered application id CreateSession is refused. Debian 12's portal (1.16)
# has no registry, so this is what the tests can show it on. Also a RemoteDesktop that grants a
# keyboard without a dialog and hands out restore tokens, in place of GNOME's, whose consent
# dialog needs a whole GNOME session. Owns org.freedesktop.portal.Desktop on
# the session bus of DBUS_SESSION_BUS_ADDRESS.
#
# Shortcuts it binds are kept for the application id across sessions, as GNOME and Plasma 6 keep
# them, and listed by ListShortcuts; each with its preferred trigger as its key, or none where the
# test says another holds it.
#
# The test drives it through the interface org.vell.StandIn: Activate/Deactivate emit the
# signals for the current session; RefuseBinding makes the next BindShortcuts answer 2; Taken
# names a trigger the desktop binds with no key; Assign gives a shortcut a key as the user would in
# the desktop's settings (ShortcutsChanged); Forget drops every kept shortcut; EndRemoteDesktop
# ends the keyboard session as a user would; Calls lists the calls seen, in order.
import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REMOTE = "org.freedesktop.portal.RemoteDesktop"


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass


# Its own class: dbus-python finds a member by the function's name along the class hierarchy, and
# both interfaces have a CreateSession.
class RemoteDesktop(dbus.service.Object):
    @dbus.service.method(REMOTE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.calls.append("RemoteDesktop.CreateSession")
        self.remote = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"), options["session_handle_token"])
        return self.respond(sender, options["handle_token"], 0, {"session_handle": dbus.String(self.remote)})

    @dbus.service.method(REMOTE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session, options, sender=None):
        self.calls.append("SelectDevices types=%d persist_mode=%d restore_token=%s" % (
            options.get("types", 0), options.get("persist_mode", 0), options.get("restore_token", "")))
        return self.respond(sender, options["handle_token"], 0, {})

    @dbus.service.method(REMOTE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        self.calls.append("Start")
        self.tokens += 1
        return self.respond(sender, options["handle_token"], 0, {
            "devices": dbus.UInt32(1), "restore_token": dbus.String("token-%d" % self.tokens)})

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeysym(self, session, options, keysym, state):
        if session != self.remote:
            raise dbus.exceptions.DBusException("Invalid session", name="org.freedesktop.DBus.Error.AccessDenied")
        self.calls.append("Keysym %d %d" % (keysym, state))



class Portal(RemoteDesktop):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.registered = {}
        self.session = None
        self.refuse = False
        self.calls = []
        self.remote = None
        self.tokens = 0
        self.kept = {}  # id -> (description, key)
        self.taken = set()

    def respond(self, sender, token, response, results):
        path = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)
        request = Request(self.bus, path)
        # After the method's reply, as a real portal does.
        GLib.idle_add(lambda: (request.Response(dbus.UInt32(response), results), request.remove_from_connection(), False)[-1])
        return dbus.ObjectPath(path)

    @dbus.service.method("org.freedesktop.host.portal.Registry", in_signature="sa{sv}", out_signature="", sender_keyword="sender")
    def Register(self, app_id, options, sender=None):
        self.calls.append("Register " + app_id)
        if sender in self.registered:
            raise dbus.exceptions.DBusException("Connection already associated with an application ID", name="org.freedesktop.portal.Error.Failed")
        self.registered[sender] = app_id

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.calls.append("CreateSession")
        if sender not in self.registered:
            raise dbus.exceptions.DBusException("An app id is required", name="org.freedesktop.portal.Error.NotAllowed")
        self.session = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"), options["session_handle_token"])
        return self.respond(sender, options["handle_token"], 0, {"session_handle": dbus.String(self.session)})

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent, options, sender=None):
        self.calls.append("BindShortcuts " + ",".join("%s=%s" % (s[0], s[1]["preferred_trigger"]) for s in shortcuts))
        if self.refuse:
            self.refuse = False
            return self.respond(sender, options["handle_token"], 2, {})
        for s in shortcuts:
            trigger = str(s[1]["preferred_trigger"])
            self.kept[str(s[0])] = (str(s[1]["description"]), "" if trigger in self.taken else trigger)
        return self.respond(sender, options["handle_token"], 0, {"shortcuts": self.listing()})

    def listing(self):
        return dbus.Array([dbus.Struct((i, {"description": d, "trigger_description": k}), signature="sa{sv}")
                           for i, (d, k) in sorted(self.kept.items())], signature="(sa{sv})")

    @dbus.service.method(SHORTCUTS, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def ListShortcuts(self, session, options, sender=None):
        self.calls.append("ListShortcuts")
        return self.respond(sender, options["handle_token"], 0, {"shortcuts": self.listing()})

    @dbus.service.signal(SHORTCUTS, signature="oa(sa{sv})")
    def ShortcutsChanged(self, session, shortcuts):
        pass

    @dbus.service.method("org.vell.StandIn", in_signature="s", out_signature="")
    def Taken(self, trigger):
        self.taken.add(trigger)

    @dbus.service.method("org.vell.StandIn", in_signature="ss", out_signature="")
    def Assign(self, shortcut, key):
        self.kept[shortcut] = (self.kept[shortcut][0], key)
        self.ShortcutsChanged(dbus.ObjectPath(self.session), self.listing())

    @dbus.service.method("org.vell.StandIn", in_signature="", out_signature="")
    def Forget(self):
        self.kept = {}
        self.taken = set()

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.method("org.vell.StandIn", in_signature="", out_signature="")
    def EndRemoteDesktop(self):
        self.remote = None

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface in (SHORTCUTS, REMOTE) and name == "version":
            return dbus.UInt32(1)
        raise dbus.exceptions.DBusException("No such property", name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method("org.vell.StandIn", in_signature="s", out_signature="")
    def Activate(self, shortcut):
        self.Activated(dbus.ObjectPath(self.session), shortcut, dbus.UInt64(0), {})

    @dbus.service.method("org.vell.StandIn", in_signature="s", out_signature="")
    def Deactivate(self, shortcut):
        self.Deactivated(dbus.ObjectPath(self.session), shortcut, dbus.UInt64(0), {})

    @dbus.service.method("org.vell.StandIn", in_signature="", out_signature="")
    def RefuseBinding(self):
        self.refuse = True

    @dbus.service.method("org.vell.StandIn", in_signature="", out_signature="as")
    def Calls(self):
        return self.calls


class Session(dbus.service.Object):
    pass


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
portal = Portal(bus)
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
loop = GLib.MainLoop()
bus.add_signal_receiver(lambda *args: loop.quit(), "Disconnected", "org.freedesktop.DBus.Local")
loop.run()
