'''polkit whose checks are never answered, like a dialog that nobody answers

A test loads it into python3-dbusmock with --template and a path to this file.
CheckAuthorization waits until its caller cancels it with CancelCheckAuthorization (same
caller, same cancellation id), which ends the check with polkit's Cancelled error. Waiting()
lists the subjects of the checks still waiting, Cancelled() the ids cancelled so far.
'''

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.PolicyKit1'
MAIN_OBJ = '/org/freedesktop/PolicyKit1/Authority'
MAIN_IFACE = 'org.freedesktop.PolicyKit1.Authority'
SYSTEM_BUS = True


def load(mock, _parameters):
    mock.waiting = {}  # (caller, cancellation id) -> (subject name, error callback)
    mock.cancelled = []


@dbus.service.method(MAIN_IFACE,
                     in_signature='(sa{sv})sa{ss}us',
                     out_signature='(bba{ss})',
                     sender_keyword='caller',
                     async_callbacks=('_ok_cb', 'err_cb'))
def CheckAuthorization(self, subject, _action_id, _details, _flags, cancellation_id,
                       _ok_cb, err_cb, caller=None):
    name = str(subject[1].get('name', ''))
    self.waiting[(str(caller), str(cancellation_id))] = (name, err_cb)


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='', sender_keyword='caller')
def CancelCheckAuthorization(self, cancellation_id, caller=None):
    entry = self.waiting.pop((str(caller), str(cancellation_id)), None)
    if entry is None:
        raise dbus.exceptions.DBusException('no such check',
                                            name='org.freedesktop.PolicyKit1.Error.Failed')
    self.cancelled.append(str(cancellation_id))
    entry[1](dbus.exceptions.DBusException('check cancelled',
                                           name='org.freedesktop.PolicyKit1.Error.Cancelled'))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def Waiting(self):
    return [name for (name, _cb) in self.waiting.values()]


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def Cancelled(self):
    return self.cancelled
