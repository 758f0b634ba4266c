/*
 * Answers a menu host's D-Bus calls from a flat list of menu widgets. setMenu numbers the menu's
 * children into entries_ and announces a new revision; exportOn registers the object, and the two
 * may come in either order, since a host fetches the layout itself. Handlers reads labels and
 * states from the widgets during each call, so entries_ must point to living widgets at all times.
 * Id 0 stands for the menu itself and has no entry, so handlers that accept it test for it apart
 * from find.
 */
#include "Application/DBusMenuExporter.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>

namespace vell {

namespace {

// GDBus checks the arguments of incoming calls against this description before Handlers::method
// runs, so the signatures here and the format strings there must change together.
const char* const menuInterfaceXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
  </interface>
</node>)xml";

constexpr const char* menuInterface = "com.canonical.dbusmenu";

// dbusmenu reads an underscore as the mnemonic mark; our labels carry none.
std::string escapedLabel(const char* label) {
    // "a_b" becomes "a__b", which the host shows as "a_b" with no mnemonic. A null label gives an
    // empty string.
    std::string escaped;
    for (const char* c = label ? label : ""; *c; ++c) {
        if (*c == '_') escaped += '_';
        escaped += *c;
    }
    return escaped;
}

// Tells whether the host asked for the property `name`. A null or empty list asks for every
// property.
bool wanted(GVariant* names, const char* name) {
    if (!names || g_variant_n_children(names) == 0) return true;
    for (gsize i = 0; i < g_variant_n_children(names); ++i) {
        const gchar* each = nullptr;
        // "&s" lends the string out of the variant, so there is nothing to free.
        g_variant_get_child(names, i, "&s", &each);
        if (g_strcmp0(each, name) == 0) return true;
    }
    return false;
}

// An item's properties; those at the protocol's defaults are left out, as the protocol asks.
GVariant* itemProperties(GtkWidget* widget, GVariant* names) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    // A separator is itself a GtkMenuItem in GTK's class tree, so it must be tested first or it
    // would be sent as an item with a label.
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
        if (wanted(names, "type"))
            g_variant_builder_add(&properties, "{sv}", "type", g_variant_new_string("separator"));
    } else if (GTK_IS_MENU_ITEM(widget) && wanted(names, "label")) {
        const std::string label = escapedLabel(gtk_menu_item_get_label(GTK_MENU_ITEM(widget)));
        g_variant_builder_add(&properties, "{sv}", "label", g_variant_new_string(label.c_str()));
    }
    if (!gtk_widget_get_sensitive(widget) && wanted(names, "enabled"))
        g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(FALSE));
    if (!gtk_widget_get_visible(widget) && wanted(names, "visible"))
        g_variant_builder_add(&properties, "{sv}", "visible", g_variant_new_boolean(FALSE));
    // The result is floating: the container it is packed into takes it over. A caller that keeps
    // it, as GetProperty does, must sink it first.
    return g_variant_builder_end(&properties);
}

// An empty array has no element to take its type from, so the type is named here.
GVariant* noChildren() {
    return g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0);
}

// Answering uses up the invocation, so the caller must return at once and not answer again.
void returnUnknownItem(GDBusMethodInvocation* invocation, std::int32_t id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "No menu item %d", static_cast<int>(id));
}

} // namespace

// Nested in the exporter, and its friend, so that plain C callbacks can reach the private entries
// and revision.
struct DBusMenuExporter::Handlers {
    // Builds the (id, properties, children) node of the root or of one item. `parent` must be 0 or
    // a known id, because the entry found is used without a test; GetLayout checks this first.
    static GVariant* layout(const DBusMenuExporter& self, std::int32_t parent, GVariant* names) {
        if (parent != 0) {
            const Entry* entry = self.find(parent);
            return g_variant_new("(i@a{sv}@av)", parent, itemProperties(entry->widget, names), noChildren());
        }
        GVariantBuilder root;
        g_variant_builder_init(&root, G_VARIANT_TYPE_VARDICT);
        // Tells the host that the root has children to show.
        if (wanted(names, "children-display"))
            g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        // The protocol wants each child node wrapped in a variant, hence "v" around the same
        // triple that the root uses. Entries go out in menu order.
        for (const Entry& entry : self.entries_)
            g_variant_builder_add(
                &children, "v",
                g_variant_new("(i@a{sv}@av)", entry.id, itemProperties(entry.widget, names), noChildren()));
        return g_variant_new("(i@a{sv}@av)", 0, g_variant_builder_end(&root),
                             g_variant_builder_end(&children));
    }

    // Runs `id`'s event; false for an item this layout does not have.
    static bool event(const DBusMenuExporter& self, std::int32_t id, const char* name) {
        // Each event looks its entry up afresh, because activating an item runs its handlers at
        // once and one of them may call setMenu, which empties entries_. For the same reason the
        // entry is not touched after the activation.
        const Entry* entry = self.find(id);
        // The root accepts any event without effect; another id that is not found belongs to an
        // earlier layout or to none.
        if (!entry) return id == 0;
        // A click on an item that cannot be picked does nothing, as in a shown menu.
        if (g_strcmp0(name, "clicked") == 0 && GTK_IS_MENU_ITEM(entry->widget) &&
            !GTK_IS_SEPARATOR_MENU_ITEM(entry->widget) && gtk_widget_is_sensitive(entry->widget) &&
            gtk_widget_get_visible(entry->widget))
            gtk_menu_item_activate(GTK_MENU_ITEM(entry->widget));
        // Events other than "clicked", such as "hovered" or "opened", also count as handled and do
        // nothing.
        return true;
    }

    // Serves every method of the interface. Each path must answer the invocation exactly once,
    // errors included, or the host waits until its call times out.
    static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        // The pointer given at registration; the destructor unregisters the object, so it does not
        // outlive the exporter.
        auto& self = *static_cast<DBusMenuExporter*>(data);
        const std::string name(method);
        if (name == "GetLayout") {
            std::int32_t parent = 0, depth = 0;
            GVariant* names = nullptr;
            // "@as" hands over a new reference, which both the error path and the normal path must
            // release.
            g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
            if (parent != 0 && !self.find(parent)) {
                g_variant_unref(names);
                return returnUnknownItem(invocation, parent);
            }
            GVariant* tree = layout(self, parent, names);
            g_variant_unref(names);
            // "@" takes over the finished tree, so it needs no release. The revision sent with it
            // lets the host match this layout to a LayoutUpdated signal.
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(u@(ia{sv}av))", self.revision_, tree));
        } else if (name == "GetGroupProperties") {
            GVariant* ids = nullptr;
            GVariant* names = nullptr;
            g_variant_get(parameters, "(@ai@as)", &ids, &names);
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("a(ia{sv})"));
            const auto add = [&](const Entry& entry) {
                g_variant_builder_add(&list, "(i@a{sv})", entry.id, itemProperties(entry.widget, names));
            };
            // An empty id list asks for all items.
            if (g_variant_n_children(ids) == 0) {
                for (const Entry& entry : self.entries_)
                    add(entry);
            } else {
                for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
                    std::int32_t id = 0;
                    g_variant_get_child(ids, i, "i", &id);
                    // An unknown id is left out of the answer instead of failing the whole group.
                    if (const Entry* entry = self.find(id)) add(*entry);
                }
            }
            g_variant_unref(ids);
            g_variant_unref(names);
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&list)));
        } else if (name == "GetProperty") {
            std::int32_t id = 0;
            const gchar* property = nullptr;
            // "&s" borrows the name from `parameters`, which lives as long as the invocation, so
            // it can still be used in the error text below.
            g_variant_get(parameters, "(i&s)", &id, &property);
            const Entry* entry = self.find(id);
            if (!entry) return returnUnknownItem(invocation, id);
            GVariant* properties = itemProperties(entry->widget, nullptr);
            // Turns the floating result into a reference held here, so that it can be searched and
            // then released.
            g_variant_ref_sink(properties);
            // The lookup returns a reference of its own, so the value outlives the dictionary. It
            // is released once the reply holds its own.
            GVariant* value = g_variant_lookup_value(properties, property, nullptr);
            g_variant_unref(properties);
            if (!value)
                return g_dbus_method_invocation_return_error(
                    invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Menu item %d has no property %s",
                    static_cast<int>(id), property);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            g_variant_unref(value);
        } else if (name == "Event") {
            std::int32_t id = 0;
            const gchar* event = nullptr;
            // The null places skip the event's data and timestamp, which are not used.
            g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
            if (!Handlers::event(self, id, event)) return returnUnknownItem(invocation, id);
            // Event has no output arguments, so a null value is its empty reply.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "EventGroup") {
            // The iterator is allocated by g_variant_get and must be freed after the loop.
            GVariantIter* events = nullptr;
            g_variant_get(parameters, "(a(isvu))", &events);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            std::int32_t id = 0;
            const gchar* event = nullptr;
            // A failing id is collected and the remaining events still run. With ids 4 to 6 in the
            // menu, events for 5 and 2 act on 5 and return [2].
            while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr))
                if (!Handlers::event(self, id, event)) g_variant_builder_add(&errors, "i", id);
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(@ai)", g_variant_builder_end(&errors)));
        } else if (name == "AboutToShow") {
            std::int32_t id = 0;
            g_variant_get(parameters, "(i)", &id);
            if (id != 0 && !self.find(id)) return returnUnknownItem(invocation, id);
            // FALSE tells the host to show the layout it has: nothing is built at the moment of
            // opening.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (name == "AboutToShowGroup") {
            GVariant* ids = nullptr;
            g_variant_get(parameters, "(@ai)", &ids);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
                std::int32_t id = 0;
                g_variant_get_child(ids, i, "i", &id);
                if (id != 0 && !self.find(id)) g_variant_builder_add(&errors, "i", id);
            }
            g_variant_unref(ids);
            // The first list is empty because no item asks for an update; ids that are neither 0
            // nor known come back in the second.
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                          g_variant_builder_end(&errors)));
        } else {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "No method %s", method);
        }
    }

    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                              GError**, gpointer) {
        // GDBus refuses names the interface does not declare before it calls this, so the last
        // return is reached for IconThemePath alone.
        const std::string property(name);
        if (property == "Version") return g_variant_new_uint32(3);
        if (property == "TextDirection") return g_variant_new_string("ltr");
        if (property == "Status") return g_variant_new_string("normal");
        return g_variant_new_strv(nullptr, 0); // IconThemePath
    }
};

DBusMenuExporter::~DBusMenuExporter() {
    if (connection_) {
        // Unregistering comes before the connection is let go, since the registration holds
        // `this`. The id is 0 when registering failed.
        if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
        g_object_unref(connection_);
    }
}

bool DBusMenuExporter::exportOn(GDBusConnection* connection) {
    // A later call registers nothing and repeats the first result, even for another connection or
    // after a failure.
    if (connection_) return registration_ != 0;
    connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
    static const GDBusInterfaceVTable table = {Handlers::method, Handlers::property, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(menuInterfaceXml, nullptr);
    // Calls arrive on the main context of the thread that registers here, the same thread that
    // runs setMenu, so entries_ needs no lock.
    registration_ = g_dbus_connection_register_object(connection_, objectPath, node->interfaces[0], &table,
                                                      this, nullptr, nullptr);
    // The registration keeps its own reference to the interface description.
    g_dbus_node_info_unref(node);
    return registration_ != 0;
}

void DBusMenuExporter::setMenu(GtkWidget* menu) {
    // Drops the old widget pointers, which may not be used once the caller lets the old menu go.
    entries_.clear();
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    // nextId_ is not reset: a first menu of three items gets ids 1 to 3, the next one 4 to 6.
    for (GList* child = children; child; child = child->next)
        entries_.push_back({nextId_++, GTK_WIDGET(child->data)});
    // Frees the list only; the widgets belong to the menu.
    g_list_free(children);
    // Raised even when nothing is exported yet, so the revision goes from 1 to 2 with the first
    // menu. The signal below names parent 0, which makes the host fetch the whole layout again.
    ++revision_;
    if (connection_ && registration_)
        g_dbus_connection_emit_signal(connection_, nullptr, objectPath, menuInterface, "LayoutUpdated",
                                      g_variant_new("(ui)", revision_, 0), nullptr);
}

// The pointer is valid until the next setMenu. Ids start at 1, so 0 gives null.
const DBusMenuExporter::Entry* DBusMenuExporter::find(std::int32_t id) const {
    for (const Entry& entry : entries_)
        if (entry.id == id) return &entry;
    return nullptr;
}

} // namespace vell
