"""Layout constants of the product's disk label, as its documentation gives them; shared by the
independent writer (disklabel.py) and decoder (label_decode.py), never by the code under test."""

SECTOR = 512
ENTRIES = (446, 462, 478, 494)    # the four 16-byte partition entries of sector 0
SIGNATURE = b"\x55\xaa"           # bytes 510 and 511 of sector 0
TYPE_HEADER = 0x77
TYPE_DATA = {1: 0x88, 2: 0x89}    # by label type
TABLE_SECTORS = 10240             # segment-table area behind the header sector
TEXT_ROOM = 511                   # header text and its NUL: bytes 0-510; byte 511 the failover state
STATE_BYTE = 511
# Names the header text is searched for: the first occurrence, with the leading blank where given.
ATTRIBUTES = (" version=", " size=", " qguid=", " owner=", " checksum=", " signature=",
              "dataStartAtSectorNo=", " logvol=", " category=", " guid=", " Comment=", " WorldWideID=")
