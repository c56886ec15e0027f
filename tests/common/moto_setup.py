# Prepares a moto_server that checks signatures: while its first unauthenticated requests are
# still allowed, makes an IAM user with an allow-all policy and an access key; then creates the
# buckets with that key. Prints "ACCESS_KEY SECRET_KEY".
import json
import sys

import boto3
from botocore.config import Config

endpoint, ca, region = sys.argv[1], sys.argv[2] or None, sys.argv[3]
buckets = sys.argv[4:]
cfg = Config(retries={"max_attempts": 1}, s3={"addressing_style": "path"})
verify = ca if ca else False
boot = dict(endpoint_url=endpoint, region_name=region, aws_access_key_id="bootstrap",
            aws_secret_access_key="bootstrap", verify=verify, config=cfg)
iam = boto3.client("iam", **boot)
iam.create_user(UserName="quaymarten")
iam.put_user_policy(UserName="quaymarten", PolicyName="all", PolicyDocument=json.dumps(
    {"Version": "2012-10-17",
     "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
key = iam.create_access_key(UserName="quaymarten")["AccessKey"]
s3 = boto3.client("s3", endpoint_url=endpoint, region_name=region, verify=verify, config=cfg,
                  aws_access_key_id=key["AccessKeyId"],
                  aws_secret_access_key=key["SecretAccessKey"])
for b in buckets:
    s3.create_bucket(Bucket=b)
print(key["AccessKeyId"], key["SecretAccessKey"])
