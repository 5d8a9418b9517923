"""The system tests run on simulated appliances: the fixtures come with the appliance package."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "simulator"))

from appliance.pytest_fixtures import *  # noqa: E402,F401,F403
