"""Shared helpers of the monitoring package."""
