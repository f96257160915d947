#!/usr/bin/python3
# Saves a document through a running office process, as its user would with the menu:
#   office_store.py PIPE new FILE [backup|nobackup]   a new document stored as FILE
#   office_store.py PIPE edit FILE [backup|nobackup]  FILE opened, changed and stored in place
#   office_store.py --check                          exits 0 when the bridge can be loaded
# The office process listens with --accept="pipe,name=PIPE;urp;". The format follows FILE's
# extension. Exits 0 once the document is stored and closed. Says "storing" on standard output
# as the store begins and "stored" once it is done, so that a caller whose step the office
# crashed knows whether anything reached FILE.
import sys
import time

import uno
from com.sun.star.beans import PropertyValue

FILTERS = {
    ".docx": ("swriter", "MS Word 2007 XML"),
    ".doc": ("swriter", "MS Word 97"),
    ".odt": ("swriter", "writer8"),
    ".xlsx": ("scalc", "Calc MS Excel 2007 XML"),
}


def properties(**values):
    result = []
    for name, value in values.items():
        item = PropertyValue()
        item.Name = name
        item.Value = value
        result.append(item)
    return tuple(result)


def connect(pipe, seconds=90):
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    deadline = time.monotonic() + seconds
    while True:
        try:
            return resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
        except Exception:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)  # the office opens its pipe only once started: ask again shortly


def set_backup(context, on):
    provider = context.ServiceManager.createInstanceWithContext(
        "com.sun.star.configuration.ConfigurationProvider", context)
    access = provider.createInstanceWithArguments(
        "com.sun.star.configuration.ConfigurationUpdateAccess",
        properties(nodepath="/org.openoffice.Office.Common/Save/Document"))
    access.setPropertyValue("CreateBackup", on)
    access.commitChanges()


def change(document, kind, words):
    if kind == "scalc":
        document.Sheets.getByIndex(0).getCellByPosition(0, 0).String = words
    else:
        document.Text.End.String = words


def main():
    if sys.argv[1] == "--check":
        return
    pipe, action, path = sys.argv[1:4]
    backup = len(sys.argv) > 4 and sys.argv[4] == "backup"
    extension = path[path.rfind("."):].lower()
    kind, filter_name = FILTERS[extension]
    context = connect(pipe)
    set_backup(context, backup)
    desktop = context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)
    url = uno.systemPathToFileUrl(path)
    if action == "new":
        document = desktop.loadComponentFromURL("private:factory/" + kind, "_blank", 0, properties(Hidden=True))
        change(document, kind, "First words, written at %f." % time.time())
        print("storing", flush=True)
        document.storeAsURL(url, properties(FilterName=filter_name, Overwrite=True))
    else:
        document = desktop.loadComponentFromURL(url, "_blank", 0, properties(Hidden=True))
        change(document, kind, " More words, written at %f." % time.time())
        print("storing", flush=True)
        document.store()
    print("stored", flush=True)
    document.close(True)


if __name__ == "__main__":
    main()
