"""The appliance administration tool."""
